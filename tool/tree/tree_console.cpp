/*
 * Puts finished blocks and the progress line on the console without mixing them up. While progress
 * is shown, text for the terminal is kept in order, and paint() clears the line, writes the kept
 * pieces and draws the line again. Other text is written directly. An output error met in paint()
 * stays in output_error_ and makes later block() and flush() calls return early. No lock is taken
 * here, so calls must not overlap, and finish() has to come before the summary.
 */
#include "tool/tree/tree_console.hpp"

#include <cerrno>

#include "tool/streams.hpp"

namespace tree {

namespace {

// So much text for the terminal is kept at most before it is written.
constexpr std::size_t KEPT_BYTES = std::size_t{64} * 1024;

platform::Error stream_error()
{
    return platform::c_error(errno != 0 ? errno : EIO);
}

} // namespace

Console::Console(ConsoleSettings settings) : settings_(std::move(settings)) {}

platform::Error Console::write(std::FILE* stream, const std::string& text)
{
    errno = 0;
    if (stream == settings_.err) {
        // Standard output first, so that a terminal or a log that holds
        // both keeps their order.
        if (std::fflush(settings_.out) != 0)
            return stream_error();
        // A failed write of the error text itself is not reported; only the flush of standard
        // output can fail this branch.
        print(stream, text);
        return {};
    }
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        return stream_error();
    return {};
}

void Console::keep(std::FILE* stream, const std::string& text)
{
    if (text.empty())
        return;
    // Neighbouring text for one stream is joined, while a change of stream starts a new piece, so
    // the order between the two survives.
    if (!kept_.empty() && kept_.back().stream == stream)
        kept_.back().text += text;
    else
        kept_.push_back({stream, text});
    kept_bytes_ += text.size();
}

platform::Error Console::block(const messages::Lines& lines)
{
    if (output_error_)
        return output_error_;
    std::string out = settings_.quiet ? std::string() : lines.out;
    std::string err = lines.err;
    // A log gets the error lines too, even when quiet drops the rest. If both streams are one
    // file, the copy for standard error is emptied, or each error would stand there twice.
    if (!err.empty() && !settings_.out_is_terminal) {
        out += err;
        if (settings_.one_file)
            err.clear();
    }
    // On a terminal this text would land on the progress line, so it waits for paint(). Text for a
    // log cannot disturb the line and goes out now.
    if (settings_.progress && settings_.out_is_terminal)
        keep(settings_.out, out);
    else if (platform::Error error = write(settings_.out, out))
        return error;
    if (settings_.progress)
        keep(settings_.err, err);
    else if (!err.empty())
        if (platform::Error error = write(settings_.err, err))
            return error;
    if (kept_bytes_ >= KEPT_BYTES)
        paint();
    return output_error_;
}

platform::Error Console::flush()
{
    if (output_error_)
        return output_error_;
    errno = 0;
    if (std::fflush(settings_.out) != 0)
        return stream_error();
    // Kept text waits until 100 ms after the last paint, so many small blocks share one redraw.
    if (!kept_.empty() && std::chrono::steady_clock::now() - painted_ >= TICK)
        paint();
    return output_error_;
}

void Console::progress(const Progress& progress)
{
    if (!settings_.progress)
        return;
    // Until the first file is done, how far the listing is.
    text_ = progress.listing && progress.files_done == 0
                ? listing_line(settings_.program.c_str(), progress.files_all, settings_.columns)
                : progress_line(settings_.program.c_str(), progress, settings_.columns);
    paint();
}

void Console::listing(std::uint64_t found)
{
    if (!settings_.progress)
        return;
    text_ = listing_line(settings_.program.c_str(), found, settings_.columns);
    paint();
}

void Console::interrupted()
{
    const std::string line = messages::tree_interrupted(settings_.program.c_str());
    if (settings_.progress) {
        keep(settings_.err, line);
        paint();
    } else {
        write(settings_.err, line);
    }
}

void Console::paint()
{
    // Nothing is drawn when no text waits and the line on the screen is already the current one.
    if (kept_.empty() && text_ == shown_)
        return;
    if (!kept_.empty())
        print(settings_.err, line_.clear());
    for (const Piece& piece : kept_) {
        const platform::Error error = write(piece.stream, piece.text);
        if (error && piece.stream == settings_.out && !output_error_)
            output_error_ = error;
    }
    // Emptied even if a write failed, so lost text is not tried again and the byte count matches
    // the pieces.
    kept_.clear();
    kept_bytes_ = 0;
    errno = 0;
    if (std::fflush(settings_.out) != 0 && !output_error_)
        output_error_ = stream_error();
    if (!text_.empty())
        print(settings_.err, line_.draw(text_));
    shown_ = text_;
    painted_ = std::chrono::steady_clock::now();
}

platform::Error Console::finish()
{
    // With the text empty, paint() writes what was kept but draws no new line. The clear after it
    // is needed because paint() may return early.
    text_.clear();
    paint();
    print(settings_.err, line_.clear());
    shown_.clear();
    return output_error_;
}

} // namespace tree
