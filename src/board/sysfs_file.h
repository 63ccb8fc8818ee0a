// Small writes to sysfs attribute files (GPIO, PWM). sysfs takes every
// write as the whole new value; the host sandbox's plain files are made to
// hold exactly the text written, too.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// Opens the platform path, writes text and closes it; false when the file
// cannot be opened. A refused write (a line exported twice) is ignored.
bool sysfs_write(const std::string& platformPath, const char* text);

// Writes text at offset 0 of a file kept open, as its whole content. With
// `held` (the length of the text the file holds, SIZE_MAX while unknown),
// a plain file is cut only when it may hold more than the new text.
void sysfs_rewrite(int fd, const char* text, std::atomic<size_t>* held = nullptr);
