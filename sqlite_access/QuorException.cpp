#include "sqlite_access/QuorException.h"

#include <cstring>

QuorException::QuorException(const char* message) {
  std::memset(Message, 0, sizeof(Message));
  if (message == nullptr) return;
  size_t length = strnlen(message, sizeof(Message));
  if (length >= sizeof(Message)) {
    length = sizeof(Message) - 1;
    // A cut UTF-8 sequence would show as a broken character; drop its leading bytes too.
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(Message, message, length);
}

QuorException::QuorException(const QuorException& other) {
  std::memcpy(Message, other.Message, sizeof(Message));
}

QuorException& QuorException::operator=(const QuorException& other) {
  if (this != &other) std::memcpy(Message, other.Message, sizeof(Message));
  return *this;
}
