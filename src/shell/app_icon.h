// The app's icon (SVG): the window's icon, and the file installed with the
// desktop entry as hicolor/scalable/apps/sorvik.svg. The box and lid take the
// page's accent colour. It lives with the shell integration, the lowest layer
// that shows it, so that the hosts and the core take it from below.
#pragma once

#include <string_view>

namespace sorvik {

inline constexpr const char* kAppIconName = "sorvik";

inline constexpr std::string_view kAppIconSvg =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <defs>
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#5c7cfa"/>
      <stop offset="1" stop-color="#3b5bdb"/>
    </linearGradient>
  </defs>
  <rect x="16" y="38" width="96" height="78" rx="12" fill="url(#body)"/>
  <rect x="8" y="14" width="112" height="30" rx="10" fill="#4c6ef5"/>
  <rect x="8" y="36" width="112" height="8" fill="#364fc7" opacity="0.55"/>
  <rect x="48" y="22" width="32" height="8" rx="4" fill="#ffffff" opacity="0.85"/>
  <path d="M71 50 L45 86 H61 L55 108 L83 70 H67 L75 50 Z" fill="#ffd43b" stroke="#ffffff" stroke-width="3" stroke-linejoin="round"/>
</svg>
)SVG";

}  // namespace sorvik
