#include "tool/decrypt_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/encrypted_file.hpp"
#include "format/report.hpp"
#include "tool/platform.hpp"

namespace {

// Stream buffers of our own: with glibc, setvbuf without a buffer ignores the
// size, and the default is 4 KiB.  Static, so that the streams may still use
// them when the process ends on a failure.
constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{256} * 1024;
char backup_buffer[STREAM_BUFFER_SIZE];
char restored_buffer[STREAM_BUFFER_SIZE];

std::uint8_t chunk[CHUNK_SIZE];

// path + ".bak", in storage from malloc.
char* backup_name_of(const char* path)
{
    const std::size_t size = std::strlen(path) + sizeof ".bak";
    char* name = static_cast<char*>(std::malloc(size));
    if (name == nullptr)
        fail("** Error allocating memory for file <%s>\n", path);
    std::snprintf(name, size, "%s.bak", path);
    return name;
}

// The chunk loop: every pass reads up to CHUNK_SIZE bytes of the payload,
// deciphers the whole chunk and writes the bytes that were read.
void restore_payload(std::FILE* backup, const char* backup_name, std::FILE* restored, const char* path)
{
    if (std::fseek(backup, MARKER_LENGTH, SEEK_SET) != 0)
        fail("** Error reading file <%s>\n", backup_name);

    while (std::feof(backup) == 0) {
        const std::size_t count = std::fread(chunk, 1, CHUNK_SIZE, backup);
        // A failed read does not set the end-of-file condition.
        if (count < CHUNK_SIZE && std::ferror(backup) != 0)
            fail("** Error reading file <%s>\n", backup_name);
        decipher_chunk(chunk);
        if (std::fwrite(chunk, 1, count, restored) != count)
            fail("** Error writing file <%s>\n", path);
    }
}

// Closes the restored file.  Buffered output often meets a full disk only when
// it is flushed, and some filesystems report a lost write only on close.
void close_restored(std::FILE* restored, const char* path)
{
    const bool write_failed = std::ferror(restored) != 0;
    if (std::fclose(restored) != 0 || write_failed)
        fail("** Error writing file <%s>\n", path);
}

} // namespace

void decrypt_file(const char* path)
{
    if (!is_encrypted(path)) {
        std::printf("** File <%s> not encrypted\n", path);
        std::exit(EXIT_SUCCESS);
    }
    std::printf("** File <%s> encrypted, proceeding to decrypt\n", path);

    char* backup_name = backup_name_of(path);
    std::printf("** Copying encrypted file <%s> to <%s>\n", path, backup_name);
    if (!rename_no_replace(path, backup_name))
        fail("** Error renaming file <%s>\n", path);

    std::FILE* backup = std::fopen(backup_name, "rb");
    if (backup == nullptr)
        fail("** Error opening file <%s>\n", backup_name);
    std::setvbuf(backup, backup_buffer, _IOFBF, sizeof backup_buffer);

    std::FILE* restored = std::fopen(path, "wb");
    if (restored == nullptr)
        fail("** Error creating file <%s>\n", path);
    std::setvbuf(restored, restored_buffer, _IOFBF, sizeof restored_buffer);

    std::printf("** Decrypting file <%s>\n", path);
    restore_payload(backup, backup_name, restored, path);

    std::fclose(backup);
    close_restored(restored, path);
    std::printf("** Finished decrypting file <%s>\n", path);
    std::free(backup_name);
}
