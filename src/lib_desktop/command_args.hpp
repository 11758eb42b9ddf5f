#pragma once
// Typed command arguments. A command names the members of its argument struct
// with their JSON keys, in decoding order; the kind the argument reader checks
// follows from the member's type, so a key and its type cannot drift apart.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib_desktop/args.hpp"

namespace app_lib {

template <class T>
struct ArgKind;
template <>
struct ArgKind<std::uint8_t> : std::integral_constant<args::Kind, args::Kind::U8> {};
template <>
struct ArgKind<std::uint16_t> : std::integral_constant<args::Kind, args::Kind::U16> {};
template <>
struct ArgKind<std::uint64_t> : std::integral_constant<args::Kind, args::Kind::U64> {};
template <>
struct ArgKind<std::string> : std::integral_constant<args::Kind, args::Kind::String> {};
template <>
struct ArgKind<std::vector<std::uint8_t>> : std::integral_constant<args::Kind, args::Kind::Bytes> {};
template <>
struct ArgKind<std::vector<std::string>> : std::integral_constant<args::Kind, args::Kind::Strings> {};
template <>
struct ArgKind<std::optional<std::uint16_t>> : std::integral_constant<args::Kind, args::Kind::OptU16> {};
template <>
struct ArgKind<args::FlashOptionFlags> : std::integral_constant<args::Kind, args::Kind::FlashOptions> {};
template <>
struct ArgKind<std::optional<args::ExpectFields>> : std::integral_constant<args::Kind, args::Kind::OptExpect> {};
template <>
struct ArgKind<bool> : std::integral_constant<args::Kind, args::Kind::Bool> {};
template <>
struct ArgKind<std::optional<std::string>> : std::integral_constant<args::Kind, args::Kind::OptString> {};
template <>
struct ArgKind<std::optional<std::vector<std::string>>> : std::integral_constant<args::Kind, args::Kind::OptStrings> {};

template <class T>
struct OptionalOf {};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

// The reader's value as the member's type; integers were range-checked for it.
template <class T>
T arg_value(args::Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(std::get<std::uint64_t>(v));
  } else if constexpr (requires { typename OptionalOf<T>::type; }) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return arg_value<typename OptionalOf<T>::type>(v);
  } else {
    return std::move(std::get<T>(v));
  }
}

// One argument: its key, its kind, and where its value goes in the struct A.
template <class A>
struct ArgField {
  const char* key;
  args::Kind kind;
  void (*store)(A&, args::Value&);
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// arg<&GetReportArgs::len>("len")
template <auto Member>
ArgField<typename MemberOf<decltype(Member)>::Class> arg(const char* key) {
  using A = typename MemberOf<decltype(Member)>::Class;
  using T = typename MemberOf<decltype(Member)>::Type;
  return {key, ArgKind<T>::value, [](A& a, args::Value& v) { a.*Member = arg_value<T>(v); }};
}

}  // namespace app_lib
