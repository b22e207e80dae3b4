// kestrelfix-tree --into DEST DIR: the tree of DIR rebuilt under DEST,
// restored, while DIR is only read.  Every folder is made again, every
// encrypted file deciphered under its own name, every other file copied byte
// for byte, every link made again as a link; the rest is named and left.
//
// Everything in DEST is made relative to folders held open, by calls that
// never replace an entry nor follow a link, so that names swapped in DEST
// during the run cannot lead a write elsewhere.  A run that stopped is
// finished by the next one with the same DEST: what is complete is kept,
// what is a beginning of what it should be is finished.
#ifndef KESTRELFIX_TOOL_TREE_TREE_INTO_HPP
#define KESTRELFIX_TOOL_TREE_TREE_INTO_HPP

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/platform/platform.hpp"
#include "tool/tree/tree_run.hpp"
#include "tool/tree/tree_walk.hpp"

namespace into {

// The file at the top of DEST that marks it as the copy of an --into run,
// and what it holds.  A DEST that is not empty must have it.
inline constexpr char MARK_NAME[] = ".kestrelfix-tree-into";
inline constexpr char MARK_TEXT[] = "This folder is the restored copy that kestrelfix-tree --into makes of another.\n"
                                    "A later run with the same folder finishes what an earlier one left.\n";

// DEST, ready for the run.
struct Destination {
    std::string path;                // as given
    std::string shown_path;          // as the lines show it (messages::shown_name)
    platform::Folder root;           // DEST, held; not open in a dry run when DEST is not there yet
    platform::Folder parent;         // the folder that holds DEST
    std::string leaf;                // DEST's name in it, while DEST is still to be made
    bool fresh = true;               // nothing of an earlier run is in it
    std::uint32_t runs_owner = 0;    // of an earlier run's copy: the user whose files the runs made
    platform::FolderIdentity source; // DIR's identity, as checked
};

// Opens DEST when it is there, after checking that neither of DEST and DIR
// is inside the other, and that it is empty or marked as an earlier run's
// copy (the run's own files, own_files, aside: a log redirected into DEST).
// Returns the line that refuses the run, empty when DEST will do; terminal:
// its names shown for a terminal.
std::string open_destination(const char* program, const std::string& dest_path, const std::string& source_path,
                             bool terminal, const std::vector<platform::FolderIdentity>& own_files, Destination& dest);

// The report is written outside DIR, which the run only reads: the line that
// refuses a report inside it, or empty.
std::string check_report(const char* program, const std::string& report_path, const std::string& shown_report,
                         const std::string& shown_source, const Destination& dest);

// Makes DEST when it was missing, and marks a fresh one: after the checks
// and before the first file.  Returns the line that refuses the run, or
// empty.
std::string make_destination(const char* program, Destination& dest);

// Makes DEST the run's alone until its end (platform::keep_to_self), once
// the run holds it: a DEST that was there before is taken back as the
// folders in it are.  Returns the line that refuses the run, or empty.
std::string keep_destination(const char* program, const Destination& dest);

// The folders of DEST that mirror the listing's, made on demand from the
// nearest one held, and held open up to a small number at a time.
class DestFolders {
public:
    DestFolders(const Destination& dest, std::size_t capacity);

    struct Lookup {
        std::shared_ptr<const platform::Folder> folder; // null when not there (make false) or on failure
        platform::Error error;
        std::string failed_path; // the folder that could not be made or opened
    };
    // make false: only a folder that is there is opened.
    Lookup get(const tree::FolderRecord* record, bool make);

    // The path of the listing's folder record as it is shown under DEST.
    std::string path_of(const tree::FolderRecord* record) const;

private:
    using Shared = std::shared_ptr<const platform::Folder>;
    void hold(const tree::FolderRecord* record, Shared folder, bool kept);

    const Destination& dest_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::list<const tree::FolderRecord*> recent_;
    struct Held {
        Shared folder;
        std::list<const tree::FolderRecord*>::iterator place;
        bool kept = false; // the run's alone (only a folder opened to be written in)
    };
    std::unordered_map<const tree::FolderRecord*, Held> held_;
};

// The whole tree of DIR, walked before the first file: its folders and
// every entry, for the room the copy needs and the folders made at the end.
struct Listing {
    tree::FolderRecords folders;
    std::vector<tree::Item> items;
    // The walk stopped for want of memory; each entry listed is whole.
    bool out_of_memory = false;
};

// After the walk: DEST, or a folder above it, is no folder of the listing
// (a bind mount of one of DIR's folders outside DIR, which the folders above
// DEST do not show).  Returns the line that refuses the run, or empty.
std::string check_listing(const char* program, const Listing& listing, const std::string& shown_source,
                          const Destination& dest);

// Walks the roots (DIR) into listing; found counts the entries as they come.
// Stops early, with what was listed, once an interrupt came, or when memory
// ran out (Listing::out_of_memory; a folder whose listing alone does not fit
// is one that could not be listed, and the walk goes on).  own_files, the
// run's report and log, are listed as such, never as files to copy.
void walk_all(std::vector<tree::Root> roots, Listing& listing, tree::FolderCache& cache, bool one_file_system,
              std::vector<platform::FolderIdentity> own_files, std::atomic<std::uint64_t>& found);

struct Options {
    bool dry_run = false;
    bool verify = false;
    const char* program = "kestrelfix-tree";
    bool terminal = false; // names are shown for a terminal (messages::shown_name)
    // The run's report and log: a file of DEST that is one of them is never
    // taken for a file of an earlier run.
    std::vector<platform::FolderIdentity> own_files;
};

// A path of an entry's lines: as the report keeps it, and as the lines show
// it (messages::shown_name).
struct Name {
    std::string exact;
    std::string shown;
};

// What is to be written, and what the filesystem of DEST can take.
struct Room {
    std::uint64_t needed = 0; // the bytes that the copy will take, with the reserve
    std::uint64_t free = 0;
    bool fits() const { return needed <= free; }
};

// Each entry of the listing copied into DEST, on the run's threads.
class Runner : public tree::EntryRunner {
public:
    Runner(const Listing& listing, Destination& dest, const Options& options);

    // Before the first file: the room the copy needs.  For a DEST of an
    // earlier run, what its files hold already is counted as written.
    platform::Error room(Room& room);

    tree::EntryBlock run(RestoreContext& context, const platform::Folder& folder, const tree::Item& item,
                         const std::string& entry) override;

    // After the run: every folder of the listing made in DEST (the empty
    // ones too) and given its permissions, owner and times, the deepest
    // first, so that no later change in it moves its times.  A run that was
    // stopped (whole false: an interrupt, an output that failed) makes no
    // more folders and gives those it made theirs: what it leaves needs no
    // folder shut, since a later run makes each name anew and never takes a
    // file it did not make.  Returns the lines of the folders that failed,
    // each counted as failed, and their report rows.
    tree::EntryBlock finish_folders(tree::FolderCache& source, bool whole);

private:
    struct Copy;
    // A path as the report keeps it and as the lines show it.
    Name name(const std::string& path) const;
    struct Claim;
    void run_entry(RestoreContext& context, const platform::Folder& folder, const tree::Item& item,
                   const std::string& entry, tree::EntryBlock& block);
    void copy_file(RestoreContext& context, const platform::Folder* dest_folder, Copy& copy, tree::EntryBlock& block);

    const Listing& listing_;
    Destination& dest_;
    const Options options_;
    DestFolders folders_;
    platform::Space space_;
    std::uint64_t reserve_ = 0;
    std::mutex claims_mutex_;
    std::uint64_t claimed_ = 0;   // what the files under way may still write
    std::uint64_t available_ = 0; // the free space when last asked
    std::uint64_t spent_ = 0;     // claimed and let go since then
    bool known_ = false;
};

} // namespace into

#endif
