#pragma once
// The back end's texts in plain English with the next step, exactly as the
// window explains them: both read one table (ui/src/lib/explanations.json),
// compiled in at build time for the CLI and the production records.
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

struct Explained {
  std::string family;  // which kind of message ("crc", "open", ...)
  std::string text;    // what happened, in a sentence
  std::string action;  // what to do next
};

// The English for a recognised back-end text; nothing for any other text.
std::optional<Explained> explain(std::string_view raw);

// A skip reason of the flash report, a warning about a file: in English when
// recognised, else the text as it is.
std::string skip_text(std::string_view raw);
std::string warning_text(std::string_view raw);

}  // namespace app_lib
