#include "httpserver/body/xml_body.h"

#include <pugixml.hpp>
#include <string>

#include "common/ascii.h"

namespace httpserver {
namespace {

bool isXmlChar(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isCharReference(std::string_view ref) {
    const bool hex = ref.size() > 1 && ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    unsigned long value = 0;
    for (char c : digits) {
        const int d = common::HexDigitValue(c);
        if (d < 0 || (!hex && d > 9)) return false;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    return isXmlChar(value);
}

bool isKnownReference(std::string_view ref) {
    if (!ref.empty() && ref.front() == '#') return isCharReference(ref);
    return ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
}

bool skipPast(std::string_view xml, std::size_t& i, std::string_view end) {
    const std::size_t at = xml.find(end, i);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
}

// The parser leaves an unknown reference such as "&name;" in the text as it stands, which would
// turn an undeclared entity into data; XML 1.0 makes it an error, so look for them first. Every
// "&" outside comments, CDATA sections and processing instructions must open a predefined
// entity or a character reference to a legal character. Declarations ("<!DOCTYPE") are refused.
bool referencesAreKnown(std::string_view xml) {
    std::size_t i = 0;
    while ((i = xml.find_first_of("<&", i)) != std::string_view::npos) {
        const std::string_view at = xml.substr(i);
        bool ok = true;
        if (at.starts_with("<!--")) {
            ok = skipPast(xml, i, "-->");
        } else if (at.starts_with("<![CDATA[")) {
            ok = skipPast(xml, i, "]]>");
        } else if (at.starts_with("<?")) {
            ok = skipPast(xml, i, "?>");
        } else if (at.starts_with("<!")) {
            return false;
        } else if (at.front() == '&') {
            const std::size_t semi = at.find(';');
            ok = semi != std::string_view::npos && isKnownReference(at.substr(1, semi - 1));
            i += semi + 1;
        } else {
            ++i;
        }
        if (!ok) return false;
    }
    return true;
}

bool isBlankText(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
    }
    return true;
}

// XML allows one root element and no text beside it.
pugi::xml_node singleRoot(const pugi::xml_document& doc) {
    pugi::xml_node root;
    for (const pugi::xml_node node : doc.children()) {
        if (node.type() == pugi::node_element) {
            if (root) return {};
            root = node;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            if (!isBlankText(node.value())) return {};
        }
    }
    return root;
}

}  // namespace

bool ForEachXmlField(std::string_view body, const FormFieldVisitor& visit) {
    // NUL is no XML character, and the parser's strings would end at it.
    if (body.find('\0') != std::string_view::npos || !referencesAreKnown(body)) return false;
    pugi::xml_document doc;
    // Blank text is kept: a field holding only blanks keeps them, as no input is trimmed. As a
    // document the parser would drop stray text around the root silently; read as a fragment,
    // everything at the top level stays visible, and singleRoot decides.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
    if (!doc.load_buffer(body.data(), body.size(), options, pugi::encoding_auto)) return false;
    const pugi::xml_node root = singleRoot(doc);
    if (!root) return false;
    std::string text;
    for (const pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        text.clear();
        for (const pugi::xml_node part : child.children()) {
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
                text += part.value();
            }
        }
        visit(child.name(), text);
    }
    return true;
}

}  // namespace httpserver
