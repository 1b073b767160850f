#pragma once
// QEMU's option syntax, both ways: "key=value,key=value", where ",," is a comma
// inside a value and a first part without "=" is the option's implied key
// ("q35,accel=kvm" for -machine). The command line builder quotes with it, the
// command-line import parses with it. Pure.

#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct QemuOptionPart {
  std::string key, value;
  bool bare = false;  // written without "="

  bool operator==(const QemuOptionPart&) const = default;
};

// "a=1,b=x,,y,c" → (a,1) (b,"x,y") (c,"" bare). A first bare part is (`implied`, text)
// when `implied` is given.
std::vector<QemuOptionPart> parse_qemu_options(const std::string& text, const std::string& implied);

// The parts written back: parse_qemu_options's inverse for the texts it reads.
std::string join_qemu_options(const std::vector<QemuOptionPart>& parts);

// "a,b" → "a,,b": a value inside QEMU's comma-separated options.
std::string qemu_opt_value(const std::string& value);

// The value of `key` in an option text ("local,path=/a,,b" gives path "/a,b").
std::optional<std::string> qemu_option(const std::string& text, const std::string& key);

}  // namespace cvd
