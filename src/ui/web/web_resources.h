// The console's page and pictures, built into the station from
// src/ui/web/assets (the page starts with a UTF-8 byte-order mark).
#pragma once

#include <cstddef>

namespace web {

struct EmbeddedFile {
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kConsolePage;  // console.html
extern const EmbeddedFile kLogoPng;      // logo.png, served as "/logo.915ef5d3.png"
extern const EmbeddedFile kDrawerJpg;    // drawer.jpg, served as "/drawer_img.76ecb2db.jpg"

}  // namespace web
