// The words of one or more modules over the same stretch of a capture: word
// i of module m at data(m)[i], its time-mark word at marks(m)[i]. Modules
// recorded in step give each module's packet a buffer of its own, one after
// another at a fixed stride, so the words reach the files without being
// interleaved first; one module is the plain case of a stride of its length.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nkm::capture {

class Frames {
 public:
  Frames() = default;
  // One module's words.
  Frames(std::span<const uint32_t> data, std::span<const uint32_t> marks)
      : data_(data.data()),
        marks_(marks.data()),
        size_(data.size()),
        modules_(1),
        stride_(data.size()),
        same_length_(data.size() == marks.size()) {}
  // `modules` modules' `size` words, module m's at data + m * stride.
  Frames(const uint32_t* data, const uint32_t* marks, std::size_t size, std::size_t modules,
         std::size_t stride)
      : data_(data), marks_(marks), size_(size), modules_(modules), stride_(stride) {
    assert(modules <= 1 || stride >= size);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t modules() const { return modules_; }
  std::size_t stride() const { return stride_; }
  // False for one module's spans of different lengths, which no writer takes.
  bool same_length() const { return same_length_; }

  std::span<const uint32_t> data(std::size_t module = 0) const {
    return {data_ + module * stride_, size_};
  }
  std::span<const uint32_t> marks(std::size_t module = 0) const {
    return {marks_ + module * stride_, size_};
  }

  // Words [from, from + count) of every module.
  Frames subspan(std::size_t from, std::size_t count) const {
    Frames part = *this;
    part.data_ += from;
    part.marks_ += from;
    part.size_ = count;
    return part;
  }

 private:
  const uint32_t* data_ = nullptr;
  const uint32_t* marks_ = nullptr;
  std::size_t size_ = 0;
  std::size_t modules_ = 1;
  std::size_t stride_ = 0;
  bool same_length_ = true;
};

}  // namespace nkm::capture
