// A byte string with a fixed maximum length: whatever is stored into it is
// cut to its first N bytes, as every path, message and command line here is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Wraps a std::string so that its length never exceeds N. Constructors and assignments cut through
// Assign, and the appends add only what still fits, so text_ keeps the bound after every change.
// The free operators read through View and build plain strings, which are cut only when stored
// back.
template <std::size_t N>
class BoundedString {
  static_assert(N >= 1 && N <= 255, "bounds run from 1 to 255 bytes");

 public:
  BoundedString() = default;
  BoundedString(std::string_view text) { Assign(text); }
  // Lets a literal initialise a bounded string with "=", which permits just one user-defined
  // conversion; text must not be null.
  BoundedString(const char* text) { Assign(text); }
  BoundedString(const std::string& text) { Assign(text); }

  BoundedString& operator=(std::string_view text) { Assign(text); return *this; }
  BoundedString& operator=(const char* text) { Assign(text); return *this; }
  BoundedString& operator=(const std::string& text) { Assign(text); return *this; }
  template <std::size_t M>
  BoundedString& operator=(const BoundedString<M>& other) { Assign(other.View()); return *this; }

  BoundedString& operator+=(std::string_view text) {
    // With N = 4, "AB" plus "CDEF" has room for 2 bytes and becomes "ABCD". The size test also
    // skips the work when the string is full.
    if (text_.size() < N) text_.append(text.substr(0, N - text_.size()));
    return *this;
  }
  BoundedString& operator+=(char c) {
    if (text_.size() < N) text_.push_back(c);
    return *this;
  }

  static constexpr std::size_t kBound = N;
  std::size_t Size() const { return text_.size(); }
  bool Empty() const { return text_.empty(); }
  // The reference, like the results of View and CStr, is good only until this string is changed or
  // destroyed.
  const std::string& Str() const { return text_; }
  std::string_view View() const { return text_; }
  const char* CStr() const { return text_.c_str(); }
  char operator[](std::size_t i) const { return text_[i]; }
  operator std::string_view() const { return text_; }

 private:
  void Assign(std::string_view text) { text_.assign(text.substr(0, N)); }
  std::string text_;
};

// Concatenations yield an unbounded text; storing it into a BoundedString cuts it.
template <std::size_t N>
std::string operator+(const BoundedString<N>& a, std::string_view b) {
  std::string r(a.View());
  r.append(b);
  return r;
}
template <std::size_t N>
std::string operator+(std::string_view a, const BoundedString<N>& b) {
  std::string r(a);
  r.append(b.View());
  return r;
}
// Either operand converts to a string_view, so without this overload a sum of two bounded strings
// would match both operators above equally well and be ambiguous.
template <std::size_t N, std::size_t M>
std::string operator+(const BoundedString<N>& a, const BoundedString<M>& b) {
  std::string r(a.View());
  r.append(b.View());
  return r;
}
template <std::size_t N>
std::string operator+(const BoundedString<N>& a, const char* b) {
  // The explicit view selects the string_view overload; passing b unchanged would call this
  // function again without end.
  return a + std::string_view(b);
}
template <std::size_t N>
std::string operator+(const char* a, const BoundedString<N>& b) {
  return std::string_view(a) + b;
}
template <std::size_t N>
std::string operator+(const BoundedString<N>& a, const std::string& b) {
  return a + std::string_view(b);
}
template <std::size_t N>
std::string operator+(const std::string& a, const BoundedString<N>& b) {
  return std::string_view(a) + b;
}

template <std::size_t N, std::size_t M>
bool operator==(const BoundedString<N>& a, const BoundedString<M>& b) {
  return a.View() == b.View();
}
template <std::size_t N>
bool operator==(const BoundedString<N>& a, std::string_view b) {
  return a.View() == b;
}
// Compares the text as stored, after any cut: a BoundedString<4> made from "ZIPPY" equals "ZIPP"
// and not "ZIPPY".
template <std::size_t N>
bool operator==(const BoundedString<N>& a, const char* b) {
  return a.View() == std::string_view(b);
}

using Path = BoundedString<255>;
