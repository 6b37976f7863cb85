// Directory search: a snapshot of the names that match, classified on delivery.
#include "host/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "host/error_codes.h"
#include "host/paths.h"

namespace {

constexpr int kNoMoreFiles = 18;

struct Search {
  bool InUse = false;
  // Stays open after the names are read, because Deliver looks each name up relative to it.
  DIR* Dir = nullptr;
  std::uint8_t Mask = 0;
  bool Opening = false;
  std::vector<std::string> Names;
  std::vector<unsigned char> Types;  // d_type of each name
  // Index into both Names and Types, which grow together; it also moves past entries that are
  // skipped.
  std::size_t Next = 0;
};

// Open searches by handle. A vector of slots keeps every search apart, so
// that searches started and ended while one is open never disturb it.
std::vector<Search> Searches;

// Folds ASCII letters only; other bytes, such as those of UTF-8 letters, must match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchFrom(std::string_view pattern, std::string_view name) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; each later mismatch lets it take one more character.
      // With "a*bc" on "abxbc", "b" matches at 1, "c" fails at 2, and the retries from 2 and 3 end
      // in a match.
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so whatever is left of the pattern may only have been stars.
  return p == pattern.size();
}

// Wildcards as the original host matched them: a trailing ".*" also matches
// a name without that dot, so "*.*" lists every name.
bool MatchName(std::string_view pattern, std::string_view name) {
  if (MatchFrom(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    return MatchFrom(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

// Read-only follows the owner's write bit, whoever runs the program. Names that begin with a dot
// get no hidden attribute.
std::uint8_t Attributes(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kDirectory | ((st.st_mode & S_IWUSR) ? 0 : kReadOnly);
  if (S_ISREG(st.st_mode)) return kArchived | ((st.st_mode & S_IWUSR) ? 0 : kReadOnly);
  if (S_ISLNK(st.st_mode)) return kArchived;  // a link is a plain file, never followed
  return kSystem;
}

// Only the hidden, system and directory bits can keep an entry out, so a mask of 0 still lets
// plain and read-only files through.
bool Wanted(std::uint8_t attr, std::uint8_t mask) {
  std::uint8_t excluding = attr & (kHidden | kSystem | kDirectory);
  return (excluding & ~mask) == 0;
}

// Assigning a fresh Search clears InUse, which frees the slot; the vector never shrinks, so the
// handles of other searches stay valid.
void Release(Search& s) {
  if (s.Dir != nullptr) closedir(s.Dir);
  s = Search();
}

// Delivers the next entry that still exists and that the mask lets through.
int Deliver(SearchRec& rec) {
  // Also the answer to a further FindNext after the end, since the end sets the handle to -1.
  if (rec.Handle < 0 || rec.Handle >= static_cast<int>(Searches.size()) || !Searches[rec.Handle].InUse) {
    return 6;  // invalid handle
  }
  Search& s = Searches[rec.Handle];
  if (rec.Fd >= 0) close(rec.Fd);
  rec.Fd = -1;
  while (s.Next < s.Names.size()) {
    unsigned char type = s.Types[s.Next];
    const std::string& name = s.Names[s.Next++];
    struct stat st;
    // An entry whose type the file system does not report (DT_UNKNOWN) takes the plain lookup
    // below and comes without a descriptor.
    if (s.Opening && type == DT_REG) {
      // Never a link or a device: only what the directory calls a plain file
      // is opened, and O_NOFOLLOW keeps it so should it change meanwhile.
      int fd = openat(dirfd(s.Dir), name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      // The write bit is tested besides the open, because root can open a read-only file for
      // writing. A file that fails here is still delivered below, with Fd at -1.
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0) {
        rec.Fd = fd;
        rec.Attr = Attributes(st);
        rec.Time = PackDosTime(st.st_mtim.tv_sec);
        rec.Size = st.st_size;
        rec.Name = name;
        rec.IsLink = false;
        return 0;
      }
      if (fd >= 0) close(fd);
    }
    if (fstatat(dirfd(s.Dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint8_t attr = Attributes(st);
    if (!Wanted(attr, s.Mask)) continue;
    rec.Attr = attr;
    rec.Time = PackDosTime(st.st_mtim.tv_sec);
    rec.Size = st.st_size;
    rec.Name = name;
    rec.IsLink = S_ISLNK(st.st_mode);
    return 0;
  }
  Release(s);
  rec.Handle = -1;
  return kNoMoreFiles;
}

int StartSearch(std::string_view pattern, std::uint8_t mask, bool opening, SearchRec& rec) {
  rec.Handle = -1;
  // rec.Fd must be -1 or an open descriptor on entry. The old handle is dropped without a release,
  // so a search still open in rec has to be ended by FindClose first.
  if (rec.Fd >= 0) close(rec.Fd);
  rec.Fd = -1;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (IsDirectoryDelimiter(pattern[i])) cut = i + 1;
  }
  std::string dir(pattern.substr(0, cut));
  std::string_view namePattern = pattern.substr(cut);
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    int error = errno;
    // A missing directory gives 3, while an existing one without a match gives kNoMoreFiles
    // through Deliver.
    return error == ENOENT ? 3 : HostCode(error);
  }
  Search s;
  s.InUse = true;
  s.Dir = d;
  s.Mask = mask;
  s.Opening = opening;
  // Reading to the end before the first delivery keeps files that the caller creates meanwhile out
  // of the search. "." and ".." are not filtered here; they match like other names and pass only
  // with a directory mask.
  while (dirent* e = readdir(d)) {
    if (MatchName(namePattern, e->d_name)) {
      s.Names.emplace_back(e->d_name);
      s.Types.push_back(e->d_type);
    }
  }
  // The lowest free slot is used again, so a handle may name a different search once its own has
  // ended.
  std::size_t slot = 0;
  while (slot < Searches.size() && Searches[slot].InUse) ++slot;
  if (slot == Searches.size()) Searches.emplace_back();
  Searches[slot] = std::move(s);
  rec.Handle = static_cast<int>(slot);
  return Deliver(rec);
}

}  // namespace

int FindFirst(std::string_view pattern, std::uint8_t mask, SearchRec& rec) {
  return StartSearch(pattern, mask, false, rec);
}

int FindFirstOpening(std::string_view pattern, std::uint8_t mask, SearchRec& rec) {
  return StartSearch(pattern, mask, true, rec);
}

int FindNext(SearchRec& rec) { return Deliver(rec); }

void FindClose(SearchRec& rec) {
  if (rec.Fd >= 0) close(rec.Fd);
  rec.Fd = -1;
  if (rec.Handle >= 0 && rec.Handle < static_cast<int>(Searches.size())) Release(Searches[rec.Handle]);
  rec.Handle = -1;
}

std::uint32_t PackDosTime(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
    return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  }
  // The year has seven bits counted from 1980, so later years are held at 2107.
  if (local.tm_year > 80 + 127) local.tm_year = 80 + 127;
  // For 2024-03-15 10:30:44 local time the date is 44 << 9 | 3 << 5 | 15 = 22639 and the time 10
  // << 11 | 30 << 5 | 22 = 21462.
  std::uint32_t date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  std::uint32_t time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | time;
}

// Reverses PackDosTime in local time, except that an odd second comes back one lower: 45 is packed
// as 22 and returns as 44.
std::int64_t UnpackDosTime(std::uint32_t dosTime) {
  std::uint32_t date = dosTime >> 16, time = dosTime & 0xFFFF;
  struct tm local = {};
  local.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  // Lets mktime find out whether summer time held on that date, as the packed form does not record
  // it.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&local));
}
