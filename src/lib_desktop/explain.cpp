/*
 * Parses the embedded JSON table on first use into compiled patterns, then rewrites a raw message
 * by finding the first pattern that occurs in it and filling that entry's template from the
 * captured groups. Errors without a match give nullopt, while skip reasons and warnings come back
 * unchanged.
 */
#include "lib_desktop/explain.hpp"

#include <regex>
#include <vector>

#include "lib_desktop/env.hpp"

namespace app_lib {

// The table's text, generated from ui/src/lib/explanations.json.
extern const char kExplanationsJson[];

namespace {

// libstdc++'s regex recurses once per character; no recognised text is longer.
constexpr std::size_t kMaxExplained = 2048;

struct Phrase {
  std::regex re;
  std::string family;
  std::string text;
  std::string action;
};

struct Table {
  json maps;
  std::vector<Phrase> errors;
  std::vector<Phrase> skips;
  std::vector<Phrase> warnings;
};

std::vector<Phrase> phrases(const json& list) {
  std::vector<Phrase> out;
  for (const auto& e : list) {
    out.push_back(Phrase{std::regex(e.at("pattern").get<std::string>(), std::regex::ECMAScript), e.value("family", ""),
                         e.at("text").get<std::string>(), e.value("action", "")});
  }
  return out;
}

// Built once; a table that does not read is a build fault the tests catch.
const Table& table() {
  static const Table t = [] {
    const json j = json::parse(kExplanationsJson);
    return Table{j.at("maps"), phrases(j.at("errors")), phrases(j.at("skips")), phrases(j.at("warnings"))};
  }();
  return t;
}

// Drops leading zeros but keeps the last digit, then puts a comma wherever a multiple of three
// digits remains: "0012345" becomes "12,345".
std::string grouped(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Hexadecimal digits as a decimal number, of any length.
std::string decimal_of_hex(std::string_view hex) {
  std::vector<int> dec{0};  // least significant digit first
  for (const char c : hex) {
    int carry = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Multiplies the number so far by 16 and adds the new digit. For "ff", the first pass leaves
    // {5,1} (15) and the second {5,5,2}, read backwards as 255.
    for (int& d : dec) {
      const int v = d * 16 + carry;
      d = v % 10;
      carry = v / 10;
    }
    // The carry can reach 15, so it may need two more decimal digits.
    for (; carry > 0; carry /= 10) dec.push_back(carry % 10);
  }
  std::string out;
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) out += static_cast<char>('0' + *it);
  return out;
}

std::string filtered(std::string_view name, const std::string& value) {
  if (name == "n") return grouped(value);
  if (name == "hex") return decimal_of_hex(value);
  if (name == "cap") {
    std::string out = value;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  // Any other filter name must be a key of the table's maps; at() throws if it is not.
  const json& map = table().maps.at(std::string(name));
  if (const auto it = map.find(value); it != map.end()) return it->get<std::string>();
  // "*" is the map's fallback entry, and its first "{}" takes the unmapped value.
  if (const auto it = map.find("*"); it != map.end()) {
    std::string out = it->get<std::string>();
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
  }
  return value;
}

// {N} and {N|filter|...} filled from the match.
std::string fill(const std::string& tmpl, const std::smatch& m) {
  // A placeholder that does not fit this form, such as one with a capital in a filter name, stays
  // in the output as literal text.
  static const std::regex field(R"(\{(\d+)((?:\|[a-z_]+)*)\})");
  std::string out;
  auto from = tmpl.cbegin();
  for (std::sregex_iterator it(tmpl.begin(), tmpl.end(), field), end; it != end; ++it) {
    const std::smatch& f = *it;
    out.append(from, f[0].first);
    const std::size_t index = std::stoul(f[1].str());
    // A group number the pattern lacks, or a group that took no part in the match, yields an empty
    // string.
    std::string value = index < m.size() ? m[index].str() : std::string();
    const std::string filters = f[2].str();
    for (std::size_t at = 0; at < filters.size();) {
      const std::size_t next = filters.find('|', at + 1);
      // Filters run left to right, each on the previous one's result. For the last one next is
      // npos, and substr cuts the oversized count at the end.
      value = filtered(std::string_view(filters).substr(at + 1, next - at - 1), value);
      at = next == std::string::npos ? filters.size() : next;
    }
    out += value;
    from = f[0].second;
  }
  out.append(from, tmpl.cend());
  return out;
}

// Searches anywhere in the text and stops at the first hit, so table order decides between
// overlapping patterns. An overlong text counts as unrecognised.
const Phrase* match(const std::vector<Phrase>& list, const std::string& raw, std::smatch& m) {
  if (raw.size() > kMaxExplained) return nullptr;
  for (const auto& p : list)
    if (std::regex_search(raw, m, p.re)) return &p;
  return nullptr;
}

std::string phrase(const std::vector<Phrase>& list, std::string_view raw) {
  const std::string s(raw);
  std::smatch m;
  const Phrase* p = match(list, s, m);
  return p ? fill(p->text, m) : s;
}

}  // namespace

std::optional<Explained> explain(std::string_view raw) {
  // The match holds iterators into this copy, so it must outlive both fill calls.
  const std::string s(raw);
  std::smatch m;
  const Phrase* p = match(table().errors, s, m);
  if (!p) return std::nullopt;
  return Explained{p->family, fill(p->text, m), fill(p->action, m)};
}

std::string skip_text(std::string_view raw) {
  return phrase(table().skips, raw);
}

std::string warning_text(std::string_view raw) {
  return phrase(table().warnings, raw);
}

}  // namespace app_lib
