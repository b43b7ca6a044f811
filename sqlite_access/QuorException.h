#pragma once

// The one error type of the SQLite access library: a fixed 256-byte message, thrown by value,
// caught by reference. It owns no memory and has no base class; copying copies the whole array.
// Safe to use from any thread (it is a plain value).
class QuorException {
 public:
  // Copies at most 255 bytes of `message`; a longer text is cut (never in the middle of a
  // UTF-8 sequence) and never written past the array. A null message gives the empty text.
  explicit QuorException(const char* message);
  QuorException(const QuorException& other);
  QuorException& operator=(const QuorException& other);

  // Zero-terminated message text.
  char Message[256];
};
