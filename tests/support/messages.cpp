#include "messages.hpp"

std::string console(const std::string& text)
{
#ifdef _WIN32
    std::string converted;
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
#else
    return text;
#endif
}

std::string banner(const std::string& program)
{
    // The version is the project's, from the build; the title is underlined
    // with as many hyphens as it has characters.
    const std::string title = "Kestrelfix " KESTRELFIX_VERSION;
    return console("\n" + title + "\n" + std::string(title.size(), '-') +
                   "\n"
                   "Decrypts files encrypted by the trojan Dusklock.\n"
                   "\n"
                   "Usage: " +
                   program +
                   " <file>\n"
                   "  <file>\tfile to decrypt\n");
}

std::string encrypted_lines(const std::string& path)
{
    return console("\n** File <" + path + "> encrypted, proceeding to decrypt\n" + "** Copying encrypted file <" +
                   path + "> to <" + path + ".bak>\n");
}

std::string finished_run(const std::string& path)
{
    return encrypted_lines(path) +
           console("** Decrypting file <" + path + ">\n" + "** Finished decrypting file <" + path + ">\n");
}

std::string error_line(const std::string& what, const std::string& path)
{
    return console("** Error " + what + " file <" + path + ">\n");
}

std::string shown(const std::string& root, const std::string& below)
{
#ifdef _WIN32
    std::string joined = root + "\\" + below;
    for (std::size_t i = root.size(); i < joined.size(); ++i)
        if (joined[i] == '/')
            joined[i] = '\\';
    return joined;
#else
    return root + "/" + below;
#endif
}
