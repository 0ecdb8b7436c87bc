// Helpers of the drelres tests: a scratch folder, files, byte buffers and
// archives written by Python's zipfile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drel/core.h"
#include "streams.h"

namespace drelres::test {

inline std::string Bytes(drel::IByteSeq* b) {
  std::string s;
  for (uint32_t i = 0; i < b->Size(); ++i) s.push_back(static_cast<char>(b->GetItem(static_cast<int32_t>(i))));
  return s;
}

inline drel::InterfacePtr<drel::IByteSeq> NewBuffer() { return drel::DrelObject<CStreamBuffer>::Create(); }

// A fresh folder per test, removed afterwards; tests run inside it.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drelres_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs a Python snippet in the scratch folder with zipfile imported;
  // `Z(path, {name: bytes}, method)` writes an archive.
  static void Python(const std::string& code) {
    const std::string prelude =
        "import zipfile, os\n"
        "def Z(path, entries, method=zipfile.ZIP_DEFLATED):\n"
        "    d = os.path.dirname(path)\n"
        "    if d: os.makedirs(d, exist_ok=True)\n"
        "    with zipfile.ZipFile(path, 'w', method) as z:\n"
        "        for k, v in entries.items(): z.writestr(k, v)\n";
    std::ofstream("gen.py") << prelude << code << "\n";
    ASSERT_EQ(std::system(DREL_PYTHON3 " gen.py"), 0) << code;
  }

  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace drelres::test
