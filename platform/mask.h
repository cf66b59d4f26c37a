#pragma once
// Masking of secrets for logs and messages: a secret shows its length only,
// never any of its text, e.g. "***(len=44)".
//
// The whole-body helpers mask the values of named JSON fields and of named
// header lines, so that a request or reply can be logged as a whole. Names
// compare without regard to ASCII case. The helpers never fail: text they
// cannot make sense of (a body cut short, a malformed JSON text) is still
// scanned as far as it goes and every named value found is masked; the rest
// is left as it stands.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// "***(len=N)": N counts bytes for narrow text, UTF-16 units for wide text.
std::string MaskSecret(std::string_view secret);
std::u16string MaskSecret(std::u16string_view secret);

// Header names whose values are secrets: session ids, transfer keys,
// cookies and credentials.
std::span<const std::string_view> SecretHeaderNames();
// JSON field names whose values are secrets: application signatures,
// session ids, keys and passwords.
std::span<const std::string_view> SecretJsonFields();

// Masks the value of every "name": value member of the JSON text whose name
// is listed (strings, numbers, literals, and whole objects or arrays).
std::string MaskJsonFields(std::string_view json,
                           std::span<const std::string_view> names = SecretJsonFields());
std::u16string MaskJsonFields(std::u16string_view json,
                              std::span<const std::string_view> names = SecretJsonFields());

// Masks the value of every "Name: value" line (CR LF or LF separated) whose
// name is listed; the status line and other headers stay as they are.
std::string MaskHeaders(std::string_view block,
                        std::span<const std::string_view> names = SecretHeaderNames());
std::u16string MaskHeaders(std::u16string_view block,
                           std::span<const std::string_view> names = SecretHeaderNames());

// Masks the value of every "name=value" item of a list such as
// "deliveryId=1, appSignature=xyz" (items separated by sep; a value runs up
// to the next separator or the end).
std::string MaskNamedValues(std::string_view text, std::span<const std::string_view> names,
                            std::string_view sep = ", ");
std::u16string MaskNamedValues(std::u16string_view text, std::span<const std::string_view> names,
                               std::u16string_view sep = u", ");

}  // namespace platform
