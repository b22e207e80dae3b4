// A file and the backup beside it, as a second run of the whole-folder tool
// finds them after a first run that stopped: each state, what is done with
// it, and the same in a dry run that changes nothing.
#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "tool/job/resume.hpp"
#include "tool/messages.hpp"

namespace {

class Resume : public testing::Test {
protected:
    ScratchDir dir;
    Bytes plain = random_bytes(300000, 11); // more than two blocks of the job
    Bytes encrypted;
    RestoreContext context;

    Outcome restore(const std::string& leaf, EntryOptions options = {})
    {
        platform::Folder folder;
        EXPECT_EQ(platform::open_folder(dir.path().string() + "/", folder), platform::Error());
        return restore_entry_in(context, folder, leaf, leaf, options);
    }

    void make_backup() { encrypted = write_encrypted(dir / "f.bak", plain); }

    Bytes beginning(std::size_t length) const
    {
        return Bytes(plain.begin(), plain.begin() + static_cast<long>(length));
    }
};

// What each state becomes, and its lines.
TEST_F(Resume, EachStateOfAFileAndItsBackupIsFinishedOrLeftAlone)
{
    Bytes changed_at_end = plain;
    changed_at_end.back() ^= 1;
    Bytes changed_at_start = beginning(5000);
    changed_at_start[0] ^= 1;
    const Bytes longer = [&] {
        Bytes b = plain;
        b.push_back('!');
        return b;
    }();

    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table, its fields in reading order
    const struct {
        const char* what;
        std::optional<Bytes> file; // the file beside the backup; none: missing
        bool verify;
        Result result;
        const char* out; // with F for the file and B for the backup
        const char* err;
        bool file_becomes_plain; // else the file stays as it was
    } cases[] = {
        // NOLINT(clang-analyzer-optin.performance.Padding): a table, in reading order
        {"no file: restored from the backup", std::nullopt, false, Result::resumed,
         "** Restoring file <F> from its backup <B>\n** Decrypting file <F>\n** Finished decrypting file <F>\n", "",
         true},
        {"an empty file", Bytes{}, false, Result::resumed,
         "** Resuming the interrupted restore of file <F> from its backup <B>\n** Decrypting file <F>\n"
         "** Finished decrypting file <F>\n",
         "", true},
        {"a beginning across blocks", beginning(200000), false, Result::resumed,
         "** Resuming the interrupted restore of file <F> from its backup <B>\n** Decrypting file <F>\n"
         "** Finished decrypting file <F>\n",
         "", true},
        {"all but one byte", beginning(plain.size() - 1), false, Result::resumed,
         "** Resuming the interrupted restore of file <F> from its backup <B>\n** Decrypting file <F>\n"
         "** Finished decrypting file <F>\n",
         "", true},
        {"finished earlier", plain, false, Result::already_restored,
         "** File <F> already restored from its backup <B>\n", "", true},
        {"finished earlier, verified", plain, true, Result::already_restored,
         "** File <F> already restored from its backup <B>\n", "", true},
        {"as long, but not its restore, verified", changed_at_end, true, Result::failed, "",
         "** Error verifying file <F>: it differs from what its backup <B> restores to\n", false},
        {"shorter, but not a beginning", changed_at_start, false, Result::failed, "",
         "** Error resuming file <F>: it is not what its backup <B> restores to; decide which to keep\n", false},
        {"longer than the payload", longer, false, Result::failed, "",
         "** Error resuming file <F>: it is not what its backup <B> restores to; decide which to keep\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_backup();
        if (c.file)
            write_file(dir / "f", *c.file);
        const Outcome outcome = restore("f", {false, c.verify});
        EXPECT_EQ(outcome.result, c.result);
        const messages::Lines lines = messages::job_lines(outcome);
        const auto named = [](std::string text) {
            for (std::size_t at; (at = text.find("<B>")) != std::string::npos;)
                text.replace(at, 3, "<f.bak>");
            for (std::size_t at; (at = text.find("<F>")) != std::string::npos;)
                text.replace(at, 3, "<f>");
            return text;
        };
        EXPECT_EQ(lines.out, named(c.out));
        EXPECT_EQ(lines.err, named(c.err));
        EXPECT_EQ(read_file(dir / "f.bak"), encrypted) << "the backup changed";
        EXPECT_EQ(read_file(dir / "f"), c.file_becomes_plain ? plain : *c.file);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f", "f.bak"})) << "something was left beside";
        fs::remove(dir / "f");
        fs::remove(dir / "f.bak");
    }
}

// Without an encrypted backup, a file is restored as by kestrelfix; a backup
// of the user's own that is not encrypted is a file like any other.
TEST_F(Resume, WithoutAnEncryptedBackupTheFileIsRestoredAsUsual)
{
    encrypted = write_encrypted(dir / "f", plain);
    Outcome outcome = restore("f");
    EXPECT_EQ(outcome.result, Result::restored);
    EXPECT_EQ(outcome.stages_reached, 4);
    EXPECT_EQ(read_file(dir / "f"), plain);
    EXPECT_EQ(read_file(dir / "f.bak"), encrypted);

    write_file(dir / "notes.bak", to_bytes("the user's own backup"));
    outcome = restore("notes");
    EXPECT_EQ(outcome.result, Result::not_encrypted);
    EXPECT_EQ(messages::job_lines(outcome).out, "** File <notes.bak> not encrypted\n");

    // Both encrypted: the file is not what the backup restores to.
    write_encrypted(dir / "both", plain);
    write_encrypted(dir / "both.bak", plain);
    outcome = restore("both");
    EXPECT_EQ(outcome.result, Result::failed);
    EXPECT_EQ(outcome.failed_step, Step::conflicting);
    EXPECT_EQ(decipher(read_file(dir / "both")), plain);
}

// The placeholder that an interrupted rename left under the backup name is
// the tool's own: the file beside it is restored over it.  Anything else
// there, an empty file of the user's own included, is left alone.
TEST_F(Resume, OnlyThePlaceholderOfAnInterruptedRenameIsReplaced)
{
    const std::string text = platform::PLACEHOLDER_TEXT;
    const struct {
        const char* what;
        Bytes backup;
        Result result;
    } cases[] = {
        {"the placeholder", to_bytes(text), Result::restored},
        {"an empty file", {}, Result::failed},
        {"the placeholder and one byte more", to_bytes(text + "x"), Result::failed},
        {"the placeholder with a byte changed", to_bytes("K" + text.substr(1)), Result::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        encrypted = write_encrypted(dir / "f", plain);
        write_file(dir / "f.bak", c.backup);
        for (const bool dry_run : {true, false}) {
            const Outcome outcome = restore("f", {dry_run, false});
            EXPECT_EQ(outcome.result, c.result) << dry_run;
            if (c.result == Result::failed) {
                EXPECT_EQ(outcome.failed_step, Step::renaming);
                EXPECT_TRUE(outcome.error == std::errc::file_exists) << outcome.error.message();
            }
        }
        EXPECT_EQ(read_file(dir / "f"), c.result == Result::restored ? plain : encrypted);
        EXPECT_EQ(read_file(dir / "f.bak"), c.result == Result::restored ? encrypted : c.backup);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f", "f.bak"}));
        fs::remove(dir / "f");
        fs::remove(dir / "f.bak");
    }
}

// A dry run says what would be done and changes nothing, not even times.
TEST_F(Resume, DryRunTellsWhatWouldBeDoneAndChangesNothing)
{
    write_encrypted(dir / "new", plain);
    write_encrypted(dir / "orphan.bak", plain);
    write_encrypted(dir / "partial.bak", plain);
    write_file(dir / "partial", beginning(1000));
    write_encrypted(dir / "done.bak", plain);
    write_file(dir / "done", plain);
    write_file(dir / "text", to_bytes("plain text"));
    write_encrypted(dir / "taken", plain);
    write_file(dir / "taken.bak", to_bytes("in the way"));
    const FolderSnapshot before = snapshot_of(dir.path());

    const struct {
        const char* leaf;
        Result result;
        const char* out;
        const char* err;
    } cases[] = {
        {"new", Result::restored, "** Would restore file <new>\n", ""},
        {"orphan", Result::resumed, "** Would restore file <orphan> from its backup <orphan.bak>\n", ""},
        {"partial", Result::resumed,
         "** Would resume the interrupted restore of file <partial> from its backup <partial.bak>\n", ""},
        {"done", Result::already_restored, "** File <done> already restored from its backup <done.bak>\n", ""},
        {"text", Result::not_encrypted, "** File <text> not encrypted\n", ""},
        {"taken", Result::failed, "", "** Error renaming file <taken>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        const Outcome outcome = restore(c.leaf, {true, true});
        EXPECT_EQ(outcome.result, c.result);
        const messages::Lines lines = messages::job_lines(outcome);
        EXPECT_EQ(lines.out, c.out);
        EXPECT_EQ(lines.err, c.err);
    }
    EXPECT_TRUE(snapshot_of(dir.path()) == before) << "the dry run changed a file or its times";
}

// The interrupted restore is replaced only when it is still the file that
// was checked, and only by the file written.
TEST_F(Resume, ReplacingChecksBothTheFileReplacedAndTheFileMovedIn)
{
    using platform::Replacement;
    platform::Folder folder;
    ASSERT_EQ(platform::open_folder(dir.path().string() + "/", folder), platform::Error());
    write_file(dir / "partial", to_bytes("abc"));
    write_file(dir / "new", to_bytes("abcdef"));
    platform::FileStatus checked;
    platform::FileStatus written;
    ASSERT_EQ(platform::status_at(folder, "partial", false, checked), platform::Error());
    ASSERT_EQ(platform::status_at(folder, "new", false, written), platform::Error());
    Replacement result = Replacement::done;

    // Another file took its name since.
    fs::rename(dir / "partial", dir / "aside");
    write_file(dir / "partial", to_bytes("xyz"));
    ASSERT_EQ(platform::replace_if_unchanged(folder, "new", written, "partial", checked, result), platform::Error());
    EXPECT_EQ(result, Replacement::target_changed);
    EXPECT_EQ(read_file(dir / "partial"), to_bytes("xyz"));
    EXPECT_EQ(read_file(dir / "new"), to_bytes("abcdef"));

    // The file itself, grown since.
    fs::remove(dir / "partial");
    fs::rename(dir / "aside", dir / "partial");
    write_file(dir / "partial", to_bytes("abcd"));
    ASSERT_EQ(platform::replace_if_unchanged(folder, "new", written, "partial", checked, result), platform::Error());
    EXPECT_EQ(result, Replacement::target_changed);
    ASSERT_EQ(platform::status_at(folder, "partial", false, checked), platform::Error());

    // Another file, or a link to the file written, under the new file's name.
    fs::rename(dir / "new", dir / "written");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to the file written" : "another file");
        if (link)
            fs::create_symlink("written", dir / "new");
        else
            write_file(dir / "new", to_bytes("forged"));
        ASSERT_EQ(platform::replace_if_unchanged(folder, "new", written, "partial", checked, result),
                  platform::Error());
        EXPECT_EQ(result, Replacement::source_changed);
        EXPECT_EQ(read_file(dir / "partial"), to_bytes("abcd"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "new"))) << "another's entry was moved or removed";
        ASSERT_EQ(platform::remove_same(folder, "new", written), platform::Error());
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "new"))) << "another's entry was removed as the file written";
        fs::remove(dir / "new");
    }
    fs::rename(dir / "written", dir / "new");

    ASSERT_EQ(platform::replace_if_unchanged(folder, "new", written, "partial", checked, result), platform::Error());
    EXPECT_EQ(result, Replacement::done);
    EXPECT_EQ(read_file(dir / "partial"), to_bytes("abcdef"));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"partial"});
}

} // namespace
