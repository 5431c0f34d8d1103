#include "config/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

namespace config {
namespace {

// Bytes of the blank starting at i, 0 if none. U+0085 and U+00A0 count as blanks: editors and
// copy-paste from web pages leave them behind where a space was meant.
std::size_t blankAt(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    switch (s[i]) {
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            return 1;
        default:
            break;
    }
    if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size()) {
        auto next = static_cast<unsigned char>(s[i + 1]);
        if (next == 0x85 || next == 0xA0) return 2;
    }
    return 0;
}

// Bytes of the blank that ends s, 0 if none.
std::size_t trailingBlank(std::string_view s) {
    if (s.size() >= 2 && blankAt(s, s.size() - 2) == 2) return 2;
    return s.empty() ? 0 : blankAt(s, s.size() - 1);
}

std::string_view trimBlanks(std::string_view s) {
    while (std::size_t n = blankAt(s, 0)) s.remove_prefix(n);
    while (std::size_t n = trailingBlank(s)) s.remove_suffix(n);
    return s;
}

// Bytes outside ASCII are never part of a name: no variable we read has one, and a stray
// byte-order mark or look-alike letter should spoil the file rather than set a near-miss name.
bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A "#" that follows a blank starts a comment; the last one on the line wins, so a value may
// itself hold " # " as long as a comment follows it. A "#" at the very start is value.
std::size_t commentStart(std::string_view raw) {
    for (std::size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && trailingBlank(raw.substr(0, i)) > 0) return i;
    }
    return raw.size();
}

std::string unescapeLineBreaks(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
            out += s[++i] == 'n' ? '\n' : '\r';
        } else {
            out += s[i];
        }
    }
    return out;
}

// "\$" survives this pass so that expansion can still tell an escaped reference.
std::string dropBackslashes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '$') ++i;
        out += s[i];
    }
    return out;
}

std::string normaliseLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Far above any real file's needs, far below what would hurt a process.
constexpr std::size_t kMaxReferencedBytes = std::size_t{1} << 20;

struct Reference {
    std::string_view name;
    std::size_t length;  // of the whole "$NAME" or "${NAME}"
};

// The reference that starts at the "$" at i. An unclosed "${" or "$(" is no reference and stays
// as written; nothing in this file is ever run as a command.
std::optional<Reference> referenceAt(std::string_view s, std::size_t i) {
    bool braced = i + 1 < s.size() && s[i + 1] == '{';
    std::size_t begin = i + (braced ? 2 : 1);
    std::size_t end = begin;
    while (end < s.size() && isRefChar(s[end])) ++end;
    if (end == begin) return std::nullopt;
    if (!braced) return Reference{s.substr(begin, end - begin), end - i};
    if (end >= s.size() || s[end] != '}') return std::nullopt;
    return Reference{s.substr(begin, end - begin), end + 1 - i};
}

class Parser final {
public:
    explicit Parser(std::string_view text) : text_(normaliseLineEnds(text)) {}

    std::optional<EnvAssignments> Run() {
        for (;;) {
            skipWhitespace();
            if (pos_ >= text_.size()) return std::move(out_);
            if (text_[pos_] == '#') {
                skipToLineEnd();
            } else if (!assignment()) {
                return std::nullopt;
            }
        }
    }

private:
    enum class NameEnd { kSeparator, kEndOfFile, kMalformed };

    void skipWhitespace() {
        while (pos_ < text_.size()) {
            std::size_t n = text_[pos_] == '\n' ? 1 : blankAt(text_, pos_);
            if (n == 0) return;
            pos_ += n;
        }
    }

    void skipToLineEnd() { pos_ = std::min(text_.find('\n', pos_), text_.size()); }

    bool assignment() {
        skipExport();
        std::string name;
        switch (readName(name)) {
            case NameEnd::kMalformed:
                return false;
            case NameEnd::kEndOfFile:
                return true;  // a bare name on the last, unterminated line sets nothing
            case NameEnd::kSeparator:
                break;
        }
        std::optional<std::string> value = readValue();
        if (!value) return false;
        assign(std::move(name), std::move(*value));
        return true;
    }

    // "export" is a prefix only when blanks and then a name follow; "exportKEY" and
    // "export=1" name variables of their own.
    void skipExport() {
        constexpr std::string_view kExport = "export";
        if (text_.compare(pos_, kExport.size(), kExport) != 0) return;
        std::size_t p = pos_ + kExport.size();
        if (blankAt(text_, p) == 0) return;
        while (std::size_t n = blankAt(text_, p)) p += n;
        if (p < text_.size() && isNameChar(text_[p])) pos_ = p;
    }

    // Blanks inside a name stay in it. An empty name could never be set, so it spoils the file
    // like any other broken name.
    NameEnd readName(std::string& name) {
        std::size_t start = pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '=' || c == ':') {
                std::string_view raw(text_.data() + start, pos_ - start);
                while (std::size_t n = trailingBlank(raw)) raw.remove_suffix(n);
                name.assign(raw);
                ++pos_;
                return name.empty() ? NameEnd::kMalformed : NameEnd::kSeparator;
            }
            if (std::size_t n = blankAt(text_, pos_)) {
                pos_ += n;
            } else if (isNameChar(c)) {
                ++pos_;
            } else {
                return NameEnd::kMalformed;
            }
        }
        return NameEnd::kEndOfFile;
    }

    // A lone carriage return ends an unquoted value, so it also ends the blanks before one.
    std::optional<std::string> readValue() {
        while (pos_ < text_.size() && text_[pos_] != '\r') {
            std::size_t n = blankAt(text_, pos_);
            if (n == 0) break;
            pos_ += n;
        }
        if (pos_ >= text_.size()) return std::string();
        if (text_[pos_] == '\'') {
            auto inner = quoted('\'');
            if (!inner) return std::nullopt;
            return std::string(*inner);
        }
        if (text_[pos_] == '"') {
            auto inner = quoted('"');
            if (!inner) return std::nullopt;
            return expand(dropBackslashes(unescapeLineBreaks(*inner)));
        }
        return unquoted();
    }

    std::optional<std::string> unquoted() {
        std::size_t end = std::min(text_.find_first_of("\n\r", pos_), text_.size());
        std::string_view raw(text_.data() + pos_, end - pos_);
        pos_ = end;
        return expand(trimBlanks(raw.substr(0, commentStart(raw))));
    }

    // The text between the opening quote at pos_ and the next unescaped one. A backslash always
    // escapes the quote after it, so a quoted value cannot end in a backslash.
    std::optional<std::string_view> quoted(char quote) {
        std::size_t close = pos_ + 1;
        for (;; ++close) {
            close = text_.find(quote, close);
            if (close == std::string::npos) return std::nullopt;
            if (text_[close - 1] != '\\') break;
        }
        std::string_view inner(text_.data() + pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        if (!onlyCommentFollows()) return std::nullopt;
        return inner;
    }

    bool onlyCommentFollows() {
        while (std::size_t n = blankAt(text_, pos_)) pos_ += n;
        if (pos_ < text_.size() && text_[pos_] == '#') skipToLineEnd();
        return pos_ >= text_.size() || text_[pos_] == '\n';
    }

    // References see only what this file assigned before them, never the process environment:
    // the file must mean the same on every machine. Each line can double what the one before
    // built ("A=$A$A"), so the bytes references bring in are bounded over the whole file and a
    // file beyond the bound is refused rather than left to exhaust memory.
    std::optional<std::string> expand(std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
                out += '$';
                i += 2;
            } else if (auto ref = s[i] == '$' ? referenceAt(s, i) : std::nullopt) {
                std::string_view value = lookup(ref->name);
                if (value.size() > reference_budget_) return std::nullopt;
                reference_budget_ -= value.size();
                out += value;
                i += ref->length;
            } else {
                out += s[i++];
            }
        }
        return out;
    }

    std::string_view lookup(std::string_view name) const {
        auto it = index_.find(std::string(name));
        return it == index_.end() ? std::string_view() : out_[it->second].second;
    }

    void assign(std::string name, std::string value) {
        auto [it, fresh] = index_.try_emplace(name, out_.size());
        if (fresh) {
            out_.emplace_back(std::move(name), std::move(value));
        } else {
            out_[it->second].second = std::move(value);
        }
    }

    std::string text_;
    std::size_t pos_ = 0;
    std::size_t reference_budget_ = kMaxReferencedBytes;
    EnvAssignments out_;
    std::unordered_map<std::string, std::size_t> index_;
};

class FileDescriptor final {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> readFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<EnvAssignments> ParseEnvFile(std::string_view text) { return Parser(text).Run(); }

void ApplyEnvFile(const std::string& path) {
    std::optional<std::string> text = readFile(path);
    if (!text) return;
    std::optional<EnvAssignments> assignments = ParseEnvFile(*text);
    if (!assignments) return;
    // The environment always wins over the file, even where it holds an empty value.
    for (const auto& [name, value] : *assignments) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace config
