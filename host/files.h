// Files: record files, text files, attributes, erase and rename. Operations
// without a result leave their outcome pending (host/io_result.h); the
// attribute and stamp operations return a raw host code instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An existing file opened for reading and writing, in records of 1 or 128
// bytes. A read-only file, a directory, a FIFO or a device is refused with
// code 5 and never read (the open itself never blocks and never takes a
// terminal). The size is that of the moment of the open.
struct RecordFile {
  int Fd = -1;
  int RecordSize = 1;
  std::int64_t Position = 0;  // in bytes
  std::int64_t Size = 0;      // in bytes, when it was opened
};
void OpenRecordFile(RecordFile& file, std::string_view path, int recordSize);
// The same for the entry a search has just delivered: its open file is
// taken over when the search opened it, otherwise path is opened.
struct SearchRec;
void AdoptRecordFile(RecordFile& file, SearchRec& entry, std::string_view path, int recordSize);
// Reads up to count records into buffer; got says how many came. Fewer than
// count leaves 100 (read past the end) or the read's code pending.
void ReadRecords(RecordFile& file, void* buffer, int count, int& got);
std::int64_t RecordFileSize(RecordFile& file);
void SeekRecord(RecordFile& file, std::int64_t record);
void CloseRecordFile(RecordFile& file);
// Sets the open file's last-write stamp only; returns a raw host code.
int SetFileTime(RecordFile& file, std::uint32_t dosTime);

// A text file opened for reading, buffered.
struct TextFile {
  void* Stream = nullptr;
  bool AtEnd = true;
};
void OpenTextFile(TextFile& file, std::string_view path);
// Up to maxBytes of the next line, stopping before CR, LF or Ctrl-Z; then
// the rest of the line and its end (CR, CR LF or a lone LF) are skipped.
std::string ReadTextLine(TextFile& file, std::size_t maxBytes);
// Nothing left, Ctrl-Z next, a read error, or a code pending.
bool TextFileEnd(TextFile& file);
void CloseTextFile(TextFile& file);

// Attribute byte of a path (lstat: a link is a plain file). Raw host codes.
int GetFileAttr(std::string_view path, std::uint8_t& attr);
// Only the read-only bit has an effect: set clears the owner's write bit.
int SetFileAttr(std::string_view path, std::uint8_t attr);

// Erases a file or a link (a read-only file is refused with 5).
void EraseFile(std::string_view path);
// Renames, never over an existing name (80 when the new name exists).
void RenameFile(std::string_view from, std::string_view to);
// Opens an existing file only to learn whether it is there (for the probe of
// a removed directory): 0, 2 when the file is missing, 3 the directory.
void ProbeFile(std::string_view path);

// Whether path is a symbolic link (not followed); its target text.
bool IsLink(std::string_view path);
int ReadLink(std::string_view path, std::string& target);
// Whether two paths name the same file (links followed).
bool SameFile(std::string_view a, std::string_view b);

// A plain file opened for reading only (for checking contents; read-only
// files included). Leaves its outcome pending, 5 for anything not plain.
void OpenFileForReading(RecordFile& file, std::string_view path);

// The host's code for a name that is too long.
constexpr std::int32_t kNameTooLong = 206;

// What identifies a file's contents as they were: if any of these changed,
// the file was written, replaced or touched since. Valid is false when the
// path could not be examined.
struct FileIdentity {
  bool Valid = false;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  std::int64_t ChangedNs = 0;
  std::uint32_t Mode = 0;  // permission bits
  std::uint32_t Owner = 0;
  std::uint32_t Group = 0;
  bool IsPlain = false;  // a plain file, not a link, folder or device
};
// lstat of path; a raw host code.
int GetFileIdentity(std::string_view path, FileIdentity& identity);
// The identity of the plain file at path as it is open, never through a
// link: a link, a directory or a device gives 5. A raw host code.
int GetPlainFileIdentity(std::string_view path, FileIdentity& identity);
bool SameContentsAsBefore(const FileIdentity& before, const FileIdentity& now);
// The same file with the same contents, whatever its status-change time: a
// rename of the program's own changes that time and nothing else.
bool SameFileAsBefore(const FileIdentity& before, const FileIdentity& now);
// The user this process acts for.
std::uint32_t OwnUserId();
// Whether others than the owner of a folder may create or remove entries in
// it (group or other write bit): what lies there may be anybody's. A folder
// that cannot be examined counts as such.
bool OthersMayWriteFolder(std::string_view dir);
// Whether path could be erased now: a plain file or link whose owner may
// write it (the read-only rule), in a directory this process may change.
bool MayErase(std::string_view path);
// Renames from over to in one step, replacing to: only for the new archive
// that takes its own source's path. Both must lie inside the fence. Raw code.
int ReplaceFile(std::string_view from, std::string_view to);
// Gives the file at path, which must still be the file expected names
// (device and inode, checked on the open file, never through a link), the
// last-write stamp dosTime and then the permission bits of like (and, when
// run as root, its owner and group). A read-only file is refused with 5 and
// a file that is not the one expected with 1003; otherwise the stamp's raw
// host code. The bits and owner are copied as far as the host allows.
int StampFile(std::string_view path, const FileIdentity& expected, std::uint32_t dosTime, const FileIdentity& like);
// A small file of the program's own, written whole under a name that must
// not exist yet, and read back whole (at most maxBytes). Raw host codes.
// The read also gives the identity of the file it read, when asked.
int WriteNewFile(std::string_view path, std::string_view bytes);
int ReadSmallFile(std::string_view path, std::size_t maxBytes, std::string& bytes, FileIdentity* identity = nullptr);
// Waits until path's contents stand on the disk itself. A journalling file
// system then keeps a later rename and erase in their order, so that a crash
// of the whole system cannot leave an empty file where the data was. Raw
// host code.
int FlushToDisk(std::string_view path);
// Starts writing path's contents to the disk without waiting, so that a
// FlushToDisk after other work finds them written already. It promises
// nothing: only FlushToDisk says that they stand there. Raw host code.
int StartFlushToDisk(std::string_view path);
