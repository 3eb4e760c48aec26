// SPDX-License-Identifier: MIT
// A host root in a temporary directory for a fuzz target, made the current directory for the
// whole run.
#pragma once

#include <string>

class FuzzRoot {
  public:
    FuzzRoot();
    ~FuzzRoot();
    FuzzRoot(const FuzzRoot&) = delete;
    FuzzRoot& operator=(const FuzzRoot&) = delete;
    const std::string& Dir() const {
        return dir_;
    }
    // Writes a file of the root ('/'-separated path; its directory must exist).
    void WriteFile(const std::string& path, const std::string& bytes) const;
    void MakeDir(const std::string& path) const;

  private:
    std::string dir_;
};
