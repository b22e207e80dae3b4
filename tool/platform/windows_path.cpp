#include "tool/platform/windows_path.hpp"

#include <string_view>
#include <vector>

namespace windows_path {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool has_drive(std::string_view path)
{
    return path.size() >= 2 && is_letter(path[0]) && path[1] == ':';
}

// A whole path: its root ("\\?\C:", "\\?\UNC\server\share") and the
// components below it.
struct Whole {
    std::string root;
    std::vector<std::string> parts;
};

// The next component of path from at on, past any separators before it
// (only backslashes when backslashes_only); at is left after it.
std::string_view next_component(std::string_view path, std::size_t& at, bool backslashes_only = false)
{
    const auto separates = [&](char c) { return backslashes_only ? c == '\\' : is_separator(c); };
    while (at < path.size() && separates(path[at]))
        ++at;
    const std::size_t start = at;
    while (at < path.size() && !separates(path[at]))
        ++at;
    return path.substr(start, at - start);
}

// Adds the components of text to whole, "." and ".." taken away as the
// system takes them away from an ordinary path.
void add_parts(Whole& whole, std::string_view text)
{
    std::size_t at = 0;
    for (;;) {
        const std::string_view part = next_component(text, at);
        if (part.empty())
            return;
        if (part == "..") {
            if (!whole.parts.empty())
                whole.parts.pop_back();
        } else if (part != ".") {
            whole.parts.emplace_back(part);
        }
    }
}

std::string joined(const Whole& whole, bool trailing_separator)
{
    std::string path = whole.root;
    path += '\\';
    for (std::size_t i = 0; i < whole.parts.size(); ++i) {
        if (i > 0)
            path += '\\';
        path += whole.parts[i];
    }
    if (trailing_separator && !whole.parts.empty())
        path += '\\';
    return path;
}

bool is_prefixed(std::string_view path)
{
    return path.size() >= 4 && path[0] == '\\' && (path.substr(0, 4) == "\\\\?\\" || path.substr(0, 4) == "\\??\\");
}

bool is_device_path(std::string_view path)
{
    return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && (path[2] == '.' || path[2] == '?') &&
           is_separator(path[3]);
}

// The root and parts of a path that needs nothing to be whole: in the
// extended-length form (split as it is) or of the device namespace (whose
// first component is the root), a share, or a path from a drive's root.
// False for any other.  rest is what follows the root.
bool whole_of(std::string_view path, Whole& whole, std::string_view& rest)
{
    whole = Whole{};
    if (is_prefixed(path) || is_device_path(path)) {
        std::size_t at = 4;
        const std::string_view first = next_component(path, at, true);
        if (first.empty())
            return false;
        whole.root = path.substr(0, at);
        const bool is_share =
            first.size() == 3 && upper(first[0]) == 'U' && upper(first[1]) == 'N' && upper(first[2]) == 'C';
        if (is_share && path[2] != '.') {
            for (int i = 0; i < 2; ++i)
                if (next_component(path, at, true).empty())
                    return false;
            whole.root = path.substr(0, at);
        }
        rest = path.substr(at);
        for (std::size_t from = 0;;) {
            const std::string_view part = next_component(rest, from, true);
            if (part.empty())
                return true;
            whole.parts.emplace_back(part);
        }
    }
    if (path.size() > 1 && is_separator(path[0]) && is_separator(path[1])) {
        // \\server\share\...: the share is the root, which ".." never leaves.
        std::size_t at = 2;
        const std::string_view server = next_component(path, at);
        const std::string_view share = next_component(path, at);
        if (server.empty() || share.empty())
            return false;
        whole.root = "\\\\?\\UNC\\";
        whole.root += server;
        whole.root += '\\';
        whole.root += share;
        rest = path.substr(at);
    } else if (has_drive(path) && path.size() > 2 && is_separator(path[2])) {
        whole.root = std::string("\\\\?\\") + upper(path[0]) + ':';
        rest = path.substr(2);
    } else {
        return false;
    }
    add_parts(whole, rest);
    return true;
}

bool whole_of(std::string_view path, Whole& whole)
{
    std::string_view rest;
    return whole_of(path, whole, rest);
}

bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// Where "D:x" starts from: the current folder of drive D (the current
// folder itself when that is on D), or the drive's root when none is known
// or root_only.
Whole drive_folder(char drive, const Base& base, bool root_only)
{
    const std::string root = std::string("\\\\?\\") + drive + ':';
    Whole whole;
    if (!root_only) {
        if (whole_of(base.current, whole) && same_letters(whole.root, root))
            return whole;
        if (base.drive_current && whole_of(base.drive_current(drive), whole) && same_letters(whole.root, root))
            return whole;
    }
    return Whole{root, {}};
}

} // namespace

bool to_extended(const std::string& path, const Base& base, std::string& extended, DriveAlone drive_alone)
{
    if (path.empty())
        return false;
    if (is_prefixed(path) || is_device_path(path)) {
        extended = path;
        return true;
    }
    Whole whole;
    std::string_view rest(path);
    if (!whole_of(path, whole, rest)) {
        if (path.size() > 1 && is_separator(path[0]) && is_separator(path[1]))
            return false; // a share without its server or its name
        if (has_drive(path)) {
            rest = rest.substr(2);
            whole = drive_folder(upper(path[0]), base, rest.empty() && drive_alone == DriveAlone::root);
        } else {
            if (!whole_of(base.current, whole))
                return false;
            if (is_separator(path[0]))
                whole.parts.clear(); // "\\x": from the root of the current drive or share
        }
        add_parts(whole, rest);
    }
    extended = joined(whole, !rest.empty() && is_separator(rest.back()));
    return true;
}

bool is_root(const std::string& path)
{
    Whole whole;
    return whole_of(path, whole) && whole.parts.empty();
}

bool is_device_name(const std::string& name)
{
    std::string folded;
    for (const char c : name)
        folded += upper(c);
    if (folded == "CON" || folded == "PRN" || folded == "AUX" || folded == "NUL" || folded == "CONIN$" ||
        folded == "CONOUT$")
        return true;
    return folded.size() == 4 && (folded.compare(0, 3, "COM") == 0 || folded.compare(0, 3, "LPT") == 0) &&
           folded[3] >= '1' && folded[3] <= '9';
}

} // namespace windows_path
