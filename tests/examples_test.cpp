// The samples in examples/ that the README has a newcomer restore: they are
// what make_examples writes, and copies of them restore as the README says.
// The checked-in files are only ever read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/cipher.hpp"
#include "support/examples.hpp"
#include "support/files.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"

namespace {

const fs::path examples_folder = KESTRELFIX_EXAMPLES;
const std::string tree_program = built_program(KESTRELFIX_TREE);

// Every file below folder (README.md at the top aside), by its path below
// folder written with /, with its content.
std::map<std::string, Bytes> files_below(const fs::path& folder)
{
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string below = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_regular_file()) {
            if (below != "README.md")
                files[below] = read_file(entry.path());
        } else if (!entry.is_directory()) {
            ADD_FAILURE() << below << " is neither a file nor a folder";
        }
    }
    return files;
}

std::string text_of(const fs::path& path)
{
    const Bytes bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::string plain_of(const std::string& path)
{
    const auto& files = example_files();
    const auto it = std::find_if(files.begin(), files.end(), [&](const ExampleFile& f) { return f.path == path; });
    if (it == files.end())
        throw std::logic_error("no example " + path);
    return it->plain;
}

RunOptions in(const fs::path& folder)
{
    RunOptions options;
    options.cwd = folder;
    return options;
}

// The last line of text, without its line end.
std::string last_line(const std::string& text)
{
    const std::string body = text.substr(0, text.find_last_not_of('\n') + 1);
    return body.substr(body.rfind('\n') + 1);
}

TEST(Examples, CheckedInFilesAreWhatTheGeneratorWrites)
{
    ScratchDir scratch;
    write_examples(scratch.path());
    const auto written = files_below(scratch.path());
    const auto checked_in = files_below(examples_folder);
    EXPECT_EQ(written.size(), checked_in.size());
    for (const auto& [path, content] : written) {
        const auto it = checked_in.find(path);
        if (it == checked_in.end())
            ADD_FAILURE() << "examples/" << path << " is missing: run make_examples";
        else
            EXPECT_TRUE(it->second == content) << "examples/" << path << " differs from what make_examples writes";
    }
    // The enciphered files decipher, by the support's own per-byte rule, to
    // their text, and the plain ones carry no marker.
    for (const ExampleFile& file : example_files()) {
        const Bytes content = read_file(examples_folder / fs::u8path(file.path));
        if (file.encrypted)
            EXPECT_EQ(decipher(content), to_bytes(file.plain)) << file.path;
        else
            EXPECT_EQ(content, to_bytes(file.plain)) << file.path;
    }
}

TEST(Examples, SampleFileRestoresToItsPlainText)
{
    ScratchDir scratch;
    fs::copy_file(examples_folder / "letter.txt", scratch / "letter.txt");
    const RunResult result = run_kestrelfix({"letter.txt"}, in(scratch.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, finished_run("letter.txt"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(scratch / "letter.txt"), read_file(examples_folder / "plain/letter.txt"));
    EXPECT_EQ(read_file(scratch / "letter.txt.bak"), read_file(examples_folder / "letter.txt"));
    EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"letter.txt", "letter.txt.bak"}));
}

// The sample folder as the README walks through it: one failure, mended by
// moving the user's own backup aside, and a second run that finishes.
TEST(Examples, SampleFolderRestoresAndASecondRunFinishesIt)
{
    ScratchDir scratch;
    const fs::path folder = scratch / "folder";
    fs::copy(examples_folder / "folder", folder, fs::copy_options::recursive);

    RunResult first = run(tree_program, {"folder"}, in(scratch.path()));
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(last_line(first.out), "2 restored, 1 not encrypted, 1 failed");
    EXPECT_NE(first.err.find("** Error renaming file <folder/budget.csv>: File exists\n"), std::string::npos)
        << first.err;
    for (const std::string name : {"notes.txt", "letters/bank.txt"}) {
        EXPECT_EQ(text_of(folder / name), plain_of("folder/" + name)) << name;
        EXPECT_EQ(read_file(folder / (name + ".bak")), read_file(examples_folder / "folder" / name)) << name;
    }
    EXPECT_EQ(text_of(folder / "todo.txt"), plain_of("folder/todo.txt"));
    EXPECT_EQ(read_file(folder / "budget.csv"), read_file(examples_folder / "folder/budget.csv"));
    EXPECT_EQ(text_of(folder / "budget.csv.bak"), plain_of("folder/budget.csv.bak"));

    fs::rename(folder / "budget.csv.bak", folder / "budget.csv.old");
    RunResult second = run(tree_program, {"folder"}, in(scratch.path()));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(last_line(second.out), "1 restored, 2 not encrypted, 2 already restored, 0 failed");
    EXPECT_EQ(text_of(folder / "budget.csv"), plain_of("folder/budget.csv"));
    EXPECT_EQ(read_file(folder / "budget.csv.bak"), read_file(examples_folder / "folder/budget.csv"));
    EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"budget.csv", "budget.csv.bak", "budget.csv.old", "letters",
                                                          "notes.txt", "notes.txt.bak", "todo.txt"}));
}

} // namespace
