// The whole-folder tool's restore of one name: a file and the backup beside
// it are looked at together, so that a second run finishes what an earlier
// one left (a run that stopped on a full disk, an interrupt or a kill).
#ifndef KESTRELFIX_TOOL_JOB_RESUME_HPP
#define KESTRELFIX_TOOL_JOB_RESUME_HPP

#include <string>

#include "tool/job/context.hpp"
#include "tool/job/outcome.hpp"
#include "tool/platform/platform.hpp"

struct EntryOptions {
    bool dry_run = false; // look and tell, change nothing, not even times
    bool verify = false;  // compare a file restored earlier with its backup
};

// What the whole-folder tool does with the name leaf in folder, looking at
// leaf + ".bak" first so that a second run finishes what an earlier one left:
// - no encrypted backup beside it: the restore of decrypt_file_in; where the
//   backup name holds the placeholder of an interrupted rename (nothing but
//   PLACEHOLDER_TEXT), the rename goes over that placeholder;
// - an encrypted backup and no file: the file restored from the backup,
//   which stays as it is;
// - an encrypted backup and a file shorter than its payload that is a
//   beginning of it (an interrupted restore): the file restored afresh from
//   the backup beside it and moved over it once complete, when it is still
//   the file that was checked;
// - an encrypted backup and a file as long as its payload: already restored;
// - anything else beside an encrypted backup: a conflict, nothing touched.
// Links are never followed: a name listed as a file and swapped for a link
// since fails to open.
// look_for_backup false: the caller's listing of the folder had no backup
// beside the file, so none is looked for (one that came since makes the
// restore fail at its rename, which never replaces).
Outcome restore_entry_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                         const std::string& path, const EntryOptions& options, bool look_for_backup = true);

// The new file beside a file that a resume restores into before it moves
// it over the file is named "." + leaf + TEMPORARY_INFIX + ten characters
// of [0-9a-v], or where that is too long, TEMPORARY_INFIX and the ten
// characters alone.  Whether name has either form; leaf is set to the
// file's name, or emptied for the short form.
inline constexpr char TEMPORARY_INFIX[] = ".kestrelfix-";
bool is_temporary_name(const std::string& name, std::string& leaf);

// name in folder has the form of a resume's new file for leaf (shown as
// path; leaf_path shows leaf), which has its backup beside it: when it is
// what a resume that was stopped left (a regular file of one name, of the
// backup's owner, and byte for byte a beginning of the backup's payload,
// the backup encrypted and of one name), it is removed (not in a dry run),
// and the outcome is leftover removed.  Anything else is an ordinary file,
// and restore_entry_in's outcome for it is returned.
Outcome remove_leftover_in(RestoreContext& context, const platform::Folder& folder, const std::string& name,
                           const std::string& path, const std::string& leaf, const std::string& leaf_path,
                           const EntryOptions& options);

#endif
