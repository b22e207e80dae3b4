#include "tool/tree/tree_options.hpp"

#include "tool/messages.hpp"

namespace tree {

namespace {

// What taking an option's value says: empty when it was taken, else the
// refusal's lines.
using Take = std::string (*)(CommandLine& line, const std::string& value, const char* program);

// One option.  A new option is one row here, one line of the help in the
// messages, and its field in Options.
struct OptionRow {
    char short_name; // '\0': none
    bool takes_value;
    const char* long_name; // nullptr: none
    Take take;
};

const OptionRow option_rows[] = {
    {'j', true, "jobs",
     [](CommandLine& line, const std::string& value, const char* program) {
         return parse_jobs(value, line.options.jobs) ? std::string() : messages::tree_bad_jobs(program, MAX_JOBS);
     }},
    {'n', false, "dry-run",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.entry.dry_run = true;
         return std::string();
     }},
    {'q', false, "quiet",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.quiet = true;
         return std::string();
     }},
    {'v', false, "verbose",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.quiet = false;
         return std::string();
     }},
    {'x', false, "one-file-system",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.one_file_system = true;
         return std::string();
     }},
    {'\0', false, "verify",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.entry.verify = true;
         return std::string();
     }},
    {'\0', true, "report",
     [](CommandLine& line, const std::string& value, const char* program) {
         // A name that begins with "-" is most likely an option whose
         // report name was forgotten: "--report -n DIR" must not restore.
         if (value.empty() || value[0] == '-')
             return messages::tree_bad_report_name(program, value);
         line.options.report_path = value;
         return std::string();
     }},
    {'\0', true, "into",
     [](CommandLine& line, const std::string& value, const char* program) {
         // As for --report: "--into -n DIR" must not take "-n" for DEST.
         if (value.empty() || value[0] == '-')
             return messages::tree_usage(program);
         line.options.into = value;
         return std::string();
     }},
    {'\0', false, "force",
     [](CommandLine& line, const std::string&, const char*) {
         line.options.force = true;
         return std::string();
     }},
    {'h', false, "help",
     [](CommandLine& line, const std::string&, const char*) {
         line.action = Action::help;
         return std::string();
     }},
    {'V', false, "version",
     [](CommandLine& line, const std::string&, const char*) {
         line.action = Action::version;
         return std::string();
     }},
};

const OptionRow* find_short(char name)
{
    for (const OptionRow& row : option_rows)
        if (row.short_name != '\0' && row.short_name == name)
            return &row;
    return nullptr;
}

const OptionRow* find_long(const std::string& name)
{
    for (const OptionRow& row : option_rows)
        if (row.long_name != nullptr && name == row.long_name)
            return &row;
    return nullptr;
}

class Parser {
public:
    Parser(const std::vector<std::string>& args, const char* program) : args_(args), program_(program) {}

    CommandLine parse()
    {
        bool only_folders = false;
        for (next_ = 0; next_ < args_.size() && line_.action == Action::run;) {
            const std::string& arg = args_[next_++];
            if (only_folders || arg.size() < 2 || arg[0] != '-')
                add_folder(arg);
            else if (arg == "--")
                only_folders = true;
            else if (arg[1] == '-')
                long_option(arg);
            else
                short_options(arg);
        }
        if (line_.action == Action::run && line_.options.folders.empty())
            refuse(messages::tree_usage(program_));
        else if (line_.action == Action::run && !line_.options.into.empty() && line_.options.folders.size() != 1)
            refuse(messages::into_one_folder(program_));
        else if (line_.action == Action::run && line_.options.into.empty() && line_.options.force)
            refuse(messages::into_force_alone(program_));
        return line_;
    }

private:
    void add_folder(const std::string& arg)
    {
        // Shown as a path that no program would take for an option.
        line_.options.folders.push_back(!arg.empty() && arg[0] == '-' ? "./" + arg : arg);
    }

    void refuse(std::string lines)
    {
        line_.action = Action::refuse;
        line_.refusal = std::move(lines);
    }

    void unknown(const std::string& option)
    {
        refuse(messages::tree_unknown_option(program_, option) + messages::tree_usage(program_));
    }

    void take(const OptionRow& row, const std::string& value)
    {
        if (std::string refusal = row.take(line_, value, program_); !refusal.empty())
            refuse(std::move(refusal));
    }

    // The value of an option whose value is the next argument; a missing
    // one is taken as empty, which every option with a value refuses.
    std::string next_value() { return next_ < args_.size() ? args_[next_++] : std::string(); }

    // "--name", "--name=value", or "--name value" for an option with a value.
    void long_option(const std::string& arg)
    {
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionRow* row = find_long(name);
        if (row == nullptr) {
            unknown("--" + name);
            return;
        }
        if (!row->takes_value) {
            if (equals != std::string::npos)
                refuse(messages::tree_option_takes_no_value(program_, "--" + name) + messages::tree_usage(program_));
            else
                take(*row, {});
            return;
        }
        take(*row, equals != std::string::npos ? arg.substr(equals + 1) : next_value());
    }

    // "-abc": each letter an option; the first that takes a value takes the
    // rest of the argument, or the next argument when nothing is left.
    void short_options(const std::string& arg)
    {
        for (std::size_t at = 1; at < arg.size() && line_.action == Action::run; ++at) {
            const OptionRow* row = find_short(arg[at]);
            if (row == nullptr) {
                unknown(std::string{'-', arg[at]});
                return;
            }
            if (row->takes_value) {
                take(*row, at + 1 < arg.size() ? arg.substr(at + 1) : next_value());
                return;
            }
            take(*row, {});
        }
    }

    const std::vector<std::string>& args_;
    const char* const program_;
    std::size_t next_ = 0;
    CommandLine line_;
};

} // namespace

bool parse_jobs(const std::string& text, unsigned& jobs)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::size_t first = text.find_first_not_of('0');
    // Past this many digits, the number is larger than any maximum.
    if (first == std::string::npos || text.size() - first > 9)
        return false;
    const unsigned long value = std::stoul(text.substr(first));
    if (value < 1 || value > MAX_JOBS)
        return false;
    jobs = static_cast<unsigned>(value);
    return true;
}

CommandLine parse_command_line(const std::vector<std::string>& args, const char* program)
{
    return Parser(args, program).parse();
}

} // namespace tree
