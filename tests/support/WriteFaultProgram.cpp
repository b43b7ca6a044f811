#include "tests/support/WriteFaultProgram.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
  {
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!out.flush()) throw std::runtime_error("cannot write " + to);
  }
  if (::chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + to + ": " + std::strerror(errno));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string WriteFaultShimPath() { return QUOR_WRITE_FAULT_SHIM; }

std::vector<std::string> WriteFaultEnvironment(const WriteFault& fault) {
  return {"QUOR_WRITE_FAULT_SQL=" + fault.sqlPrefix,
          "QUOR_WRITE_FAULT_AT=" + std::to_string(fault.nth) + (fault.fromNth ? "+" : ""),
          "QUOR_WRITE_FAULT_CODE=" + fault.code};
}

WriteFaultProgram::WriteFaultProgram(const std::string& program) : path_(dir_.In(BaseName(program))) {
  CopyFile(program, path_, 0700);
  CopyFile(WriteFaultShimPath(), dir_.In("libsqlite3.so"), 0600);
}

}  // namespace testsupport
