// Unicode text services: Normalization Form C, the full (locale-independent)
// Unicode lower- and upper-case mappings, and regular expressions with
// Unicode classes (`\d` is any decimal digit) through PCRE2. Texts are UTF-8;
// an invalid byte sequence in the input reads as U+FFFD for the case and
// normalisation functions, and can never be part of a match for `Pattern`.
// All functions are stateless and safe on any thread; a compiled `Pattern`
// may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

std::string to_nfc(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// A compiled regular expression: Perl syntax, case-sensitive, UTF-8 with
// Unicode properties, and `$` matching only at the very end of the subject.
class Pattern {
public:
    // Error: "bad pattern {pattern}: {reason}".
    static std::expected<Pattern, std::string> compile(std::string_view pattern);

    // True when the pattern matches anywhere in the subject.
    bool matches(std::string_view subject) const;
    // The first match: element 0 is the whole match, then each capture group
    // (the empty text for a group that took no part); absent without a match.
    std::optional<std::vector<std::string>> find(std::string_view subject) const;

private:
    struct Free {
        void operator()(void* code) const;
    };
    explicit Pattern(void* code) : code_(code) {}
    std::unique_ptr<void, Free> code_;
};

}  // namespace vq
