#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

// "www.example.com" as DNS labels with the terminating zero; "" is the root name.
inline Bytes Labels(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// Labels without the terminating zero, to be followed by a pointer.
inline Bytes LabelsOpen(std::string_view dotted) {
  Bytes out = Labels(dotted);
  out.pop_back();
  return out;
}

// A compression pointer to an offset within the DNS message.
inline Bytes Pointer(std::uint16_t offset) {
  return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset)};
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A dotted name of exactly `length` characters, labels of at most 63.
inline std::string NameOfLength(std::size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '.';
    const std::size_t left = length - name.size();
    // Never leave a single character to follow a dot that would need it.
    std::size_t label = left > 63 ? (left - 63 == 1 ? 62 : 63) : left;
    name.append(label, static_cast<char>('a' + name.size() % 26));
  }
  return name;
}

// Builds a DNS message (the UDP data) byte by byte. Offsets returned by Offset() are message
// offsets, as compression pointers use them; the question's name starts at offset 12.
class DnsMessage {
 public:
  DnsMessage() : bytes_(12, 0) {
    bytes_[2] = 0x81;  // response, recursion desired
    bytes_[3] = 0x80;
  }

  DnsMessage& Query() {
    bytes_[2] &= 0x7F;
    return *this;
  }
  DnsMessage& Question(std::string_view name, std::uint16_t type = 1) {
    Put16(4, static_cast<std::uint16_t>(Get16(4) + 1));
    Append(Labels(name));
    Append16(type);
    Append16(1);
    return *this;
  }
  // One answer; owner is the name as it stands in the message (labels and/or pointer).
  DnsMessage& Answer(const Bytes& owner, std::uint16_t type, const Bytes& data) {
    Put16(6, static_cast<std::uint16_t>(Get16(6) + 1));
    Append(owner);
    Append16(type);
    Append16(1);
    Append(Bytes{0, 0, 0x0E, 0x10});
    Append16(static_cast<std::uint16_t>(data.size()));
    Append(data);
    return *this;
  }
  DnsMessage& A(const Bytes& owner, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                std::uint8_t d) {
    return Answer(owner, 1, Bytes{a, b, c, d});
  }
  DnsMessage& AnswerCount(std::uint16_t count) {
    Put16(6, count);
    return *this;
  }
  DnsMessage& Append(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }

  [[nodiscard]] std::uint16_t Offset() const { return static_cast<std::uint16_t>(bytes_.size()); }
  [[nodiscard]] const Bytes& Build() const { return bytes_; }

 private:
  void Append16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
  void Put16(std::size_t at, std::uint16_t v) {
    bytes_[at] = static_cast<std::uint8_t>(v >> 8);
    bytes_[at + 1] = static_cast<std::uint8_t>(v);
  }
  [[nodiscard]] std::uint16_t Get16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }

  Bytes bytes_;
};

}  // namespace tw::test
