// What a restore comes to, as the job library tells its callers: the stages
// reached, the step that failed and why, the result.  Plain data: the
// messages and the report are made from it.
#ifndef KESTRELFIX_TOOL_JOB_OUTCOME_HPP
#define KESTRELFIX_TOOL_JOB_OUTCOME_HPP

#include <array>
#include <cstdint>
#include <string>

#include "tool/platform/platform.hpp"

// The backup name is the path with this behind it.
inline constexpr char BACKUP_SUFFIX[] = ".bak";

// The stages of a restore that has found the marker, each with its line.  A
// restore of a file goes encrypted, copying, decrypting, finished; one from
// a backup that an earlier run left begins with from_backup or
// replacing_partial instead of the first two.
enum class Stage { encrypted, copying, from_backup, replacing_partial, decrypting, finished };

// The step at which a job failed; each has its own error line.  A conflict is
// a backup and a file beside it that no run of the tool leaves so; verifying
// found a restored file that differs from what its backup restores to;
// removing: the unfinished file that an interrupted resume left could not be
// removed; no_room: the restore would leave its filesystem with less than
// the reserve free (kestrelfix-tree alone checks it).
enum class Step {
    opening,
    reading,
    allocating,
    renaming,
    creating,
    writing,
    conflicting,
    verifying,
    removing,
    no_room
};

// resumed: restored from the backup that an earlier run left; already
// restored: the file beside its backup is what an earlier run finished;
// leftover removed: the unfinished file of an interrupted resume, removed.
enum class Result { restored, resumed, not_encrypted, already_restored, failed, leftover_removed };

// What a restore does: the file renamed to its backup and restored from it;
// the file restored from a backup that is there already; or that, over a
// file that an interrupted restore left.
enum class Course { restore, from_backup, replacing_partial };

struct Outcome {
    std::string path;     // the file the lines are about
    std::string for_path; // leftover removed: the file it was the unfinished restore of
    Result result = Result::failed;
    Course course = Course::restore;
    std::array<Stage, 4> stages{}; // the stages reached, in order
    int stages_reached = 0;        // how many of them
    Step failed_step = Step::opening;
    std::string failed_path;         // the path the error line names
    platform::Error error;           // the reason, where one was given
    std::uint64_t payload_bytes = 0; // the restored file's length when restored
    std::uint64_t room_needed = 0;   // for no_room: the payload and the reserve, in bytes
    std::uint64_t room_free = 0;     // for no_room: what was free
    bool planned = false;            // a dry run: what would be done, nothing was
};

#endif
