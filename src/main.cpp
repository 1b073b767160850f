#include <unistd.h>

#include <cstdio>

#include "app/app_main.hpp"

int main(int argc, char** argv) {
  const int status = cv::app_main(argc, argv);
  if (cv::application_ran()) {
    // Our threads are joined; leave without running static destructors, which
    // GTK and the worker pool do not expect after the application ended.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return status;
}
