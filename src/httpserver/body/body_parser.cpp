#include "httpserver/body/body_parser.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "httpserver/body/decompress.h"
#include "httpserver/body/form.h"
#include "httpserver/body/multipart.h"
#include "httpserver/body/xml_body.h"

namespace httpserver {
namespace {

enum class BodyKind { kJson, kForm, kMultipart, kXml, kUnsupported };

// Bodies up to this size are parsed by a parser that each thread keeps, so the common small
// request costs no allocation; larger ones get a parser of their own that is freed at once,
// so no idle thread holds on to the memory of one big request.
constexpr std::size_t kReusableJsonCapacity = std::size_t{16} * 1024;

BodyKind kindOfType(std::string_view type) {
    if (type.ends_with("json")) return BodyKind::kJson;
    if (type == "application/x-www-form-urlencoded") return BodyKind::kForm;
    if (type == "multipart/form-data") return BodyKind::kMultipart;
    if (type == "text/xml" || type == "application/xml") return BodyKind::kXml;
    return BodyKind::kUnsupported;
}

// Lowers the type, reads a structured-syntax suffix (RFC 6838, 4.2.8) as the subtype, so that
// application/problem+json is application/json, then cuts the parameters at the first ";".
// Blanks are kept: "application/json ;charset=utf-8" is not JSON.
BodyKind classify(std::string_view content_type) {
    std::array<char, 128> small;
    std::string large;
    char* p = small.data();
    if (content_type.size() > small.size()) {
        large.resize(content_type.size());
        p = large.data();
    }
    std::size_t n = content_type.size();
    for (std::size_t i = 0; i < n; ++i) p[i] = common::LowerAscii(content_type[i]);
    const std::string_view media = std::string_view(p, n).substr(0, content_type.find(';'));
    const std::size_t slash = media.find('/');
    const std::size_t plus = media.rfind('+');
    if (slash != std::string_view::npos && plus != std::string_view::npos && plus > slash) {
        std::memmove(p + slash + 1, p + plus + 1, n - plus - 1);
        n -= plus - slash;
    }
    const std::string_view type(p, n);
    return kindOfType(type.substr(0, type.find(';')));
}

// The last value seen for each field. Values are set aside until the whole body has been read,
// so that a body that fails half-way leaves the record as it was.
template <class Value>
class Pending final {
public:
    explicit Pending(std::size_t count) {
        if (count > inline_.size()) heap_.resize(count);
    }
    void Set(std::size_t i, Value value) { slot(i) = std::move(value); }
    void ApplyTo(std::span<const BodyField> fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (const auto& value = slot(i)) fields[i].target->assign(*value);
        }
    }

private:
    std::optional<Value>& slot(std::size_t i) { return heap_.empty() ? inline_[i] : heap_[i]; }

    std::array<std::optional<Value>, 8> inline_;
    std::vector<std::optional<Value>> heap_;
};

// An exact key wins over one that differs only in letter case.
std::optional<std::size_t> jsonFieldFor(std::string_view key, std::span<const BodyField> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].json_name == key) return i;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (common::EqualsIgnoreCase(fields[i].json_name, key)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> formFieldFor(std::string_view name, std::span<const BodyField> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (common::EqualsIgnoreCase(fields[i].field_name, name)) return i;
    }
    return std::nullopt;
}

simdjson::dom::parser& threadParser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

common::Error unsupportedType() {
    return common::MakeError(common::ErrorCode::kUnsupportedType, "unsupported content type");
}

common::Error malformed(std::string_view what) {
    return common::MakeError(common::ErrorCode::kBadRequest,
                             "malformed " + std::string(what) + " body");
}

// `padded`: SIMDJSON_PADDING readable bytes follow the text, so it can be parsed in place.
common::Status parseJson(std::string_view text, bool padded, std::span<const BodyField> fields) {
    simdjson::dom::parser own;
    simdjson::dom::parser& parser = text.size() <= kReusableJsonCapacity ? threadParser() : own;
    simdjson::dom::element root;
    // The whole document is validated here, unknown keys and nesting depth included.
    if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) {
        return malformed("JSON");
    }
    if (root.is_null()) return common::Ok();
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return common::MakeError(common::ErrorCode::kBadRequest, "JSON body is not an object");
    }
    Pending<std::string_view> pending(fields.size());
    for (const simdjson::dom::key_value_pair member : object) {
        const auto field = jsonFieldFor(member.key, fields);
        if (!field || member.value.is_null()) continue;
        std::string_view value;
        if (member.value.get_string().get(value) != simdjson::SUCCESS) {
            return common::MakeError(common::ErrorCode::kBadRequest,
                                     "JSON value for a text field is not a string");
        }
        pending.Set(*field, value);
    }
    pending.ApplyTo(fields);
    return common::Ok();
}

// Forms, multipart and XML all yield (name, value) pairs; only the name matching differs.
template <class Walk>
common::Status parseFields(std::string_view what,
                           bool exact_names,
                           std::span<const BodyField> fields,
                           Walk walk) {
    Pending<std::string> pending(fields.size());
    const bool ok = walk([&](std::string_view name, std::string_view value) {
        std::optional<std::size_t> field;
        if (exact_names) {
            for (std::size_t i = 0; i < fields.size() && !field; ++i) {
                if (fields[i].field_name == name) field = i;
            }
        } else {
            field = formFieldFor(name, fields);
        }
        if (field) pending.Set(*field, std::string(value));
    });
    if (!ok) return malformed(what);
    pending.ApplyTo(fields);
    return common::Ok();
}

common::Status parseDecoded(BodyKind kind,
                            std::string_view content_type,
                            std::string_view text,
                            bool padded,
                            std::span<const BodyField> fields) {
    switch (kind) {
        case BodyKind::kJson:
            return parseJson(text, padded, fields);
        case BodyKind::kForm:
            return parseFields("form", false, fields, [&](const FormFieldVisitor& v) {
                return ForEachFormField(text, v);
            });
        case BodyKind::kMultipart: {
            std::string boundary;
            if (!MultipartBoundary(content_type, boundary)) return malformed("multipart");
            return parseFields("multipart", false, fields, [&](const FormFieldVisitor& v) {
                return ForEachMultipartField(boundary, text, v);
            });
        }
        case BodyKind::kXml:
            return parseFields("XML", true, fields,
                               [&](const FormFieldVisitor& v) { return ForEachXmlField(text, v); });
        case BodyKind::kUnsupported:
            break;
    }
    return unsupportedType();
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

bool IsMultipartFormData(std::string_view content_type) {
    return classify(content_type) == BodyKind::kMultipart;
}

common::Status ParseBody(std::string_view content_type,
                         std::string_view content_encoding,
                         std::string_view body,
                         std::span<const BodyField> fields) {
    const BodyKind kind = classify(content_type);
    if (kind == BodyKind::kUnsupported) return unsupportedType();
    if (isBlank(content_encoding)) return parseDecoded(kind, content_type, body, false, fields);
    auto decoded =
        DecodeContent(content_encoding, body, kMaxDecodedBody, simdjson::SIMDJSON_PADDING);
    if (!decoded.ok()) return std::move(decoded).error();
    return parseDecoded(kind, content_type, decoded->view(), true, fields);
}

}  // namespace httpserver
