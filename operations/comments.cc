// The comment exchange files of the archiver commands.
#include "operations/comments.h"

#include <string>

#include "common/error_state.h"
#include "host/environment.h"
#include "host/files.h"
#include "host/io_result.h"

namespace {

constexpr int kNotFound = 2;
// Far above what any format's comments add up to; the bound keeps a
// replacement command's file from taking the memory.
constexpr std::size_t kLongestExchangeFile = 64 * 1024 * 1024;

}  // namespace

// The file is the scratch directory's: whatever stands there now is left
// from an earlier conversion of this run.
void EraseCommentFile(std::string_view file) {
  std::uint8_t attr = 0;
  LastError = 0;
  if (GetFileAttr(file, attr) != 0) return;
  EraseFile(file);
  LastError = TakeIoResult();
}

void AskForComments(std::string_view file) {
  EraseCommentFile(file);
  if (LastError == 0) SetEnvironment(kCommentsOutVariable, file);
}

void OfferComments(std::string_view file, const ArchiveComments& comments) {
  EraseCommentFile(file);
  if (LastError == 0) LastError = WriteNewFile(file, EncodeComments(comments));
  if (LastError == 0) SetEnvironment(kCommentsInVariable, file);
}

void ForgetCommentFiles() {
  ClearEnvironment(kCommentsOutVariable);
  ClearEnvironment(kCommentsInVariable);
}

void TakeComments(std::string_view file, bool& known, ArchiveComments& comments) {
  known = false;
  comments = ArchiveComments();
  std::string text;
  int code = ReadSmallFile(file, kLongestExchangeFile, text);
  if (code == kNotFound) {
    LastError = 0;
    return;
  }
  LastError = code;
  if (LastError != 0) return;
  if (!DecodeComments(text, comments)) {
    comments = ArchiveComments();
    LastError = kCommentsUnreadable;
    ErrorText = "The unpack's comment file is unreadable.";
    return;
  }
  known = true;
}
