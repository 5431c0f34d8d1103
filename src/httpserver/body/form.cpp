/*
 * Splits a form body at its separators first and decodes each name and value afterwards, so an
 * escaped "&" or "=" stays part of the text. Views passed to the visitor point either into the
 * body or into scratch strings reused for the next pair.
 */
#include "httpserver/body/form.h"

#include "common/ascii.h"

namespace httpserver {
namespace {

// Most names and values need no decoding; hand those over without a copy.
bool decoded(std::string_view text, std::string& scratch, std::string_view& result) {
    if (text.find_first_of("+%") == std::string_view::npos) {
        result = text;
        return true;
    }
    // FormUnescape appends, so the previous pair's text must go first.
    scratch.clear();
    if (!FormUnescape(text, scratch)) return false;
    result = scratch;
    return true;
}

}  // namespace

bool FormUnescape(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // Both digits must exist: "%4" fails here, "%41" passes.
            if (i + 2 >= text.size()) return false;
            const int hi = common::HexDigitValue(text[i + 1]);
            const int lo = common::HexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%2B" gives 2 * 16 + 11 = 43, a literal "+", which is not turned into a blank since
            // the loop moves past it.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    return true;
}

bool ForEachFormField(std::string_view body, const FormFieldVisitor& visit) {
    // Name and value need separate buffers because both views are live during the visit.
    std::string name_scratch;
    std::string value_scratch;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view raw_value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string_view name;
        std::string_view value;
        if (!decoded(pair.substr(0, eq), name_scratch, name) ||
            !decoded(raw_value, value_scratch, value)) {
            return false;
        }
        visit(name, value);
    }
    return true;
}

}  // namespace httpserver
