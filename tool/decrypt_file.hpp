// The restoration job: one encrypted file from recognition to the finished restore.
#ifndef KESTRELFIX_TOOL_DECRYPT_FILE_HPP
#define KESTRELFIX_TOOL_DECRYPT_FILE_HPP

// Restores the Dusklock-encrypted file at path: moves it to path + ".bak" and
// writes its deciphered payload to a new file at path.  Returns only after a
// finished restore; a file that is not encrypted ends the process with status
// 0, every failure ends it with status 1 after one line on standard error.
void decrypt_file(const char* path);

#endif
