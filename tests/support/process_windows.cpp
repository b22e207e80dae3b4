/*
 * Runs a program through CreateProcessW with its streams on inheritable temporary files, and reads
 * those after it has ended. The arguments arrive as UTF-8 and are widened, then quoted into the
 * single command line that Windows passes on. The temporary files vanish when their last handle is
 * closed, so read_all both collects the output and ends the file's life.
 */
#include "process.hpp"

#include <stdexcept>

#include <windows.h>

namespace {

std::wstring widen(const std::string& text)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only counts. As the length is given, no terminating null is counted or
    // written.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quote(const std::wstring& arg)
{
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote: n of them become 2n + 1, the last one
        // escaping the quote. So one backslash and a quote give three and the quote, while a\b
        // stays as it is.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

HANDLE temporary_file()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    // The 0 makes the system choose an unused name and create the file, which CREATE_ALWAYS below
    // then opens anew.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"kfx", 0, name) == 0)
        throw std::runtime_error("no temporary file for the output");
    // TRUE makes the handle inheritable; without it the program could not write to the file.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("no temporary file for the output");
    return file;
}

std::string read_all(HANDLE file)
{
    std::string text;
    // The program wrote through the same file object, so the position stands at the end of its
    // output.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0)
        text.append(buffer, count);
    CloseHandle(file);
    return text;
}

} // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    std::wstring command_line = quote(widen(program));
    for (const auto& arg : args)
        command_line += L" " + quote(widen(arg));

    HANDLE out = temporary_file();
    // When merged, both streams use one handle, so their output keeps its order; that handle is
    // read and closed only once below.
    HANDLE err = options.merge_streams ? out : temporary_file();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const std::wstring cwd = options.cwd.wstring();
    const std::wstring application = widen(program);
    const DWORD flags = options.own_console ? CREATE_NEW_CONSOLE : 0;
    // CreateProcessW may change the command line in place, so it gets the string's own writable
    // buffer. The TRUE passes on the inheritable handles.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process))
        throw std::runtime_error("cannot start " + program);
    CloseHandle(process.hThread);
    CloseHandle(in);

    RunResult result;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.hProcess, 255);
        // Termination is not finished when TerminateProcess returns; waiting ensures the process
        // has ended before its status and output are read.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    result.status = static_cast<int>(status);
    result.out = read_all(out);
    if (!options.merge_streams)
        result.err = read_all(err);
    return result;
}
