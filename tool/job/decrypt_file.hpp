// The restoration job: one encrypted file from recognition to the finished
// restore.  The job prints nothing and never ends the process: it returns
// what happened, and its caller prints the lines and picks the exit status.
#ifndef KESTRELFIX_TOOL_JOB_DECRYPT_FILE_HPP
#define KESTRELFIX_TOOL_JOB_DECRYPT_FILE_HPP

#include <string>

#include "tool/job/context.hpp"
#include "tool/job/outcome.hpp"
#include "tool/platform/platform.hpp"

// Restores the file named by leaf in folder; path is the name the messages
// show (leaf in the folder as the user named it).  Moves the file to
// leaf + ".bak" and writes its deciphered payload to a new file named leaf.
// A symbolic link named leaf is followed only when follow_link; else it
// fails to open.  placeholder: the backup name holds the placeholder of an
// interrupted rename, with this status; the file is moved over it, while it
// is still that file.
Outcome decrypt_file_in(RestoreContext& context, const platform::Folder& folder, const std::string& leaf,
                        const std::string& path, bool follow_link = true,
                        const platform::FileStatus* placeholder = nullptr);

// The same for a path given on the command line: the folder is the path's
// own, opened once.
Outcome decrypt_file(RestoreContext& context, const std::string& path);

#endif
