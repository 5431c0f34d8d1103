#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace httpserver {

// Receives one decoded field of a form: its name and its value, valid only during the call.
using FormFieldVisitor = std::function<void(std::string_view name, std::string_view value)>;

// Decodes "+" to a blank and each %XX to its byte, appending to `out`. False when a "%" is not
// followed by two hexadecimal digits.
bool FormUnescape(std::string_view text, std::string& out);

// Visits the fields of an application/x-www-form-urlencoded body in order: pairs separated by
// "&", the name before the first "=", the value after it (empty when there is no "="). Empty
// pairs are skipped. False, after visiting the fields before it, at the first malformed escape.
bool ForEachFormField(std::string_view body, const FormFieldVisitor& visit);

}  // namespace httpserver
