// A sysfs PWM duty_cycle file for in-process tests: every write is kept as one text, and the
// writes can be made to fail (EIO) as a broken channel does.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>

namespace korva::sim {

class FakeDutyFile : public korva::hostio::FakeDevice {
 public:
  class File : public korva::hostio::FakeFile {
   public:
    explicit File(FakeDutyFile* owner) : owner_(owner) {}
    ssize_t write(const void* data, size_t length) override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      if (owner_->fail_) {
        ++owner_->failed_;
        errno = EIO;
        return -1;
      }
      owner_->writes_.emplace_back(static_cast<const char*>(data), length);
      owner_->value_ = owner_->writes_.back();
      return static_cast<ssize_t>(length);
    }

   private:
    FakeDutyFile* owner_;
  };
  std::shared_ptr<korva::hostio::FakeFile> open(int) override { return std::make_shared<File>(this); }

  // The writes since the last call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::move(writes_);
    writes_.clear();
    return out;
  }
  // What the channel holds: the last write that went through ("" before any).
  std::string value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void setFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
  }
  int failedWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> writes_;
  std::string value_;
  bool fail_ = false;
  int failed_ = 0;
};

}  // namespace korva::sim
