#include "tool/messages.hpp"

#include <vector>

namespace messages {

std::string usage_banner(const char* program)
{
    // The title, underlined with as many hyphens as it has characters.
    const std::string title = "Kestrelfix " KESTRELFIX_VERSION;
    const std::string banner = title + "\n" + std::string(title.size(), '-') +
                               "\n"
                               "Decrypts files encrypted by the trojan Dusklock.\n"
                               "\n"
                               "Usage: %s <file>\n"
                               "  <file>\tfile to decrypt\n";
    return format(banner.c_str(), program);
}

std::string format(const char* format, const char* first, const char* second)
{
    const int length = std::snprintf(nullptr, 0, format, first, second);
    if (length <= 0)
        return {};
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::snprintf(text.data(), text.size(), format, first, second);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string stage_line(Stage stage, const std::string& path, const std::string& backup_name)
{
    switch (stage) {
    case Stage::encrypted:
        return format("** File <%s> encrypted, proceeding to decrypt\n", path.c_str());
    case Stage::copying:
        return format("** Copying encrypted file <%s> to <%s>\n", path.c_str(), backup_name.c_str());
    case Stage::from_backup:
        return format("** Restoring file <%s> from its backup <%s>\n", path.c_str(), backup_name.c_str());
    case Stage::replacing_partial:
        return format("** Resuming the interrupted restore of file <%s> from its backup <%s>\n", path.c_str(),
                      backup_name.c_str());
    case Stage::decrypting:
        return format("** Decrypting file <%s>\n", path.c_str());
    case Stage::finished:
        return format("** Finished decrypting file <%s>\n", path.c_str());
    }
    return {};
}

std::string not_encrypted_line(const std::string& path)
{
    return format("** File <%s> not encrypted\n", path.c_str());
}

std::string error_line(Step step, const std::string& path)
{
    switch (step) {
    case Step::opening:
        return format("** Error opening file <%s>\n", path.c_str());
    case Step::reading:
        return format("** Error reading file <%s>\n", path.c_str());
    case Step::allocating:
        return format("** Error allocating memory for file <%s>\n", path.c_str());
    case Step::renaming:
        return format("** Error renaming file <%s>\n", path.c_str());
    case Step::creating:
        return format("** Error creating file <%s>\n", path.c_str());
    case Step::writing:
        return format("** Error writing file <%s>\n", path.c_str());
    case Step::conflicting:
        return format("** Error resuming file <%s>: it is not what its backup <%s> restores to; decide which to keep\n",
                      path.c_str(), (path + BACKUP_SUFFIX).c_str());
    case Step::verifying:
        return format("** Error verifying file <%s>: it differs from what its backup <%s> restores to\n", path.c_str(),
                      (path + BACKUP_SUFFIX).c_str());
    }
    return {};
}

std::string already_restored_line(const std::string& path)
{
    return format("** File <%s> already restored from its backup <%s>\n", path.c_str(), (path + BACKUP_SUFFIX).c_str());
}

std::string planned_line(Course course, const std::string& path)
{
    const std::string backup_name = path + BACKUP_SUFFIX;
    switch (course) {
    case Course::restore:
        return format("** Would restore file <%s>\n", path.c_str());
    case Course::from_backup:
        return format("** Would restore file <%s> from its backup <%s>\n", path.c_str(), backup_name.c_str());
    case Course::replacing_partial:
        return format("** Would resume the interrupted restore of file <%s> from its backup <%s>\n", path.c_str(),
                      backup_name.c_str());
    }
    return {};
}

Lines job_lines(const Outcome& outcome)
{
    Lines lines;
    const std::string& path = outcome.path;
    const std::string backup_name = path + BACKUP_SUFFIX;
    for (int s = 0; s < outcome.stages_reached; ++s)
        lines.out += stage_line(outcome.stages[static_cast<std::size_t>(s)], path, backup_name);
    switch (outcome.result) {
    case Result::restored:
    case Result::resumed:
        if (outcome.planned)
            lines.out += planned_line(outcome.course, path);
        break;
    case Result::not_encrypted:
        lines.out += not_encrypted_line(path);
        break;
    case Result::already_restored:
        lines.out += already_restored_line(path);
        break;
    case Result::failed:
        lines.err = error_line(outcome.failed_step, outcome.failed_path);
        break;
    }
    return lines;
}

std::string output_error_line(const char* program, const std::string& reason)
{
    return format("%s: error writing standard output: %s\n", program, reason.c_str());
}

} // namespace messages
