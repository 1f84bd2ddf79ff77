/*
 * Wraps ICU for normalisation and case mapping, and PCRE2 for regular expressions. Each text
 * function converts UTF-8 into an ICU UnicodeString, works on it and converts back, so bad input
 * bytes come out as U+FFFD. `Pattern` owns its compiled pcre2_code through a unique_ptr with the
 * `Free` deleter. `find` allocates fresh match data on every call and writes nothing into the
 * `Pattern`, so concurrent calls on one compiled pattern share no mutable state.
 */
#include "unicode.h"

// Must come before pcre2.h: it selects the 8-bit code-unit names such as pcre2_compile.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vq {

namespace {

// fromUTF8 turns every ill-formed sequence into U+FFFD.
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = from_utf8(text);
    // If ICU cannot supply its NFC instance, or normalising fails, the text is returned
    // unnormalised rather than as an error, though its bad bytes are already replaced.
    if (U_FAILURE(status)) return to_utf8(source);
    icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return to_utf8(source);
    return to_utf8(result);
}

// The root locale gives the language-independent full mappings (ß -> SS,
// İ -> i̇), not Turkish or Lithuanian rules.
std::string to_lower(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string to_upper(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toUpper(icu::Locale::getRoot());
    return to_utf8(s);
}

void Pattern::Free::operator()(void* code) const {
    pcre2_code_free(static_cast<pcre2_code*>(code));
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: a subject holding invalid UTF-8 (a raw file name)
    // is still searched; the bad bytes simply match nothing.
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error, &offset,
        nullptr);
    // On failure `error` holds PCRE2's code, and its message is copied into a fixed buffer; PCRE2
    // truncates a longer message to fit.
    if (code == nullptr) {
        PCRE2_UCHAR reason[256];
        pcre2_get_error_message(error, reason, sizeof reason);
        return std::unexpected("bad pattern " + std::string(pattern) + ": " +
                               reinterpret_cast<const char*>(reason));
    }
    return Pattern(code);
}

bool Pattern::matches(std::string_view subject) const {
    return find(subject).has_value();
}

std::optional<std::vector<std::string>> Pattern::find(std::string_view subject) const {
    auto* code = static_cast<const pcre2_code*>(code_.get());
    // Sized from the pattern's group count and freed by the unique_ptr on every return path.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data.get(), nullptr);
    // A negative code (no match or a match error) and 0 (an ovector too small, which sizing from
    // the pattern avoids) all count as no match.
    if (rc <= 0) return std::nullopt;
    uint32_t groups = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string> out;
    out.reserve(groups);
    for (uint32_t i = 0; i < groups; ++i) {
        PCRE2_SIZE start = ov[2 * i];
        PCRE2_SIZE end = ov[2 * i + 1];
        // A group that took no part is PCRE2_UNSET; that case and an end before its start both
        // give the empty text, so element i always stands for group i.
        if (start == PCRE2_UNSET || end < start) {
            out.emplace_back();
        } else {
            out.emplace_back(subject.substr(start, end - start));
        }
    }
    return out;
}

}  // namespace vq
