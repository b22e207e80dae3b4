// What the restores of decrypt_file.cpp and resume.cpp share: the course of
// one job, and the payload streamed from an encrypted file into a new one.
#ifndef KESTRELFIX_TOOL_JOB_JOB_HPP
#define KESTRELFIX_TOOL_JOB_JOB_HPP

#include <optional>
#include <span>
#include <string>

#include "tool/job/decrypt_file.hpp"
#include "tool/platform/platform.hpp"

// One job's course: the outcome so far, and the stages told as they come.
class Job {
public:
    Job(RestoreContext& context, const std::string& path);

    void reach(Stage stage);
    Outcome fail(Step step, const std::string& path, platform::Error error);
    Outcome end(Result result);
    Outcome& outcome() { return outcome_; }
    RestoreContext& context() { return context_; }

private:
    RestoreContext& context_;
    Outcome outcome_;
};

// Fills block from offset on, up to its end or the end of the file.  However
// short the system's reads come back, a block of the payload then holds whole
// chunks but at the end, so that the keystream restarts where chunks begin.
platform::Error fill(const platform::Handle& file, std::uint64_t offset, std::span<std::uint8_t> block,
                     std::size_t& count);

// Whether file, opened for reading, begins with the marker; reading fails
// with an error.  A file that is no regular file is not read.
platform::Error recognise(const platform::Handle& file, platform::FileStatus& status, bool& encrypted);

// Deciphers the payload of source, whose status at recognition was before,
// into restored, which is then closed.  Stops with the failure: reading
// (named by source_name) when the file could not be read or changed while it
// was, writing (named by restored_name) when the restored file could not be
// written or closed.
std::optional<Outcome> stream_payload(Job& job, const platform::Handle& source, const platform::FileStatus& before,
                                      const std::string& source_name, platform::Handle& restored,
                                      const std::string& restored_name);

#endif
