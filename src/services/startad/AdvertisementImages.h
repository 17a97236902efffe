#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/runloop/Clock.h"

namespace portico::services::startad {

class ZDBHelper;

// The stored advertisement images: one row of welcomeImagesTbl per advertisement, its image in
// the folder <caches>/<id>. Main thread only (the database is the manager's).

// When the advertisement whose "endTime" is `endTime` ends, or nothing when the text names no
// time that can be told: a whole decimal number read as seconds since 1970, or milliseconds
// when it is too large for seconds (from 10^11, the year 5138 in seconds); 14, 12 or 8 digits
// that form a date in the user's time zone as yyyyMMddHHmmss, yyyyMMddHHmm or yyyyMMdd (the
// end of that day) are read as that date. Zero, blanks, signs and any other text name no end.
std::optional<platform::WallTime> advertisementEnd(std::string_view endTime);

// Removes the advertisement `id` from `database`: its row first and then, once the row is gone
// for good, its folder in `caches` (only when `id` names a single folder entry). A row always
// has its image, so a launch never shows an advertisement whose image was removed; a folder left
// by a failed removal is only space. False when the row could not be removed.
bool removeAdvertisementImage(ZDBHelper& database, const std::filesystem::path& caches,
                              const std::string& id);

// What removeEndedAdvertisements() removed.
struct RemovedAdvertisements {
  size_t ended = 0;    // rows of ended advertisements, with their folders
  size_t orphans = 0;  // image folders no row named
};

// The clean-up made at every launch once the advertisement to show is decided: every stored
// advertisement that ended before `now` goes (row and folder), and so does every folder of
// `caches` shaped like an image folder (a plain name that no folder of the application's own
// caches takes, holding nothing but at most a few image files) that no row names. The
// advertisements named in `inUse` (the one being shown, those queued or being downloaded,
// whose folders have no row yet) stay, ended or not. An advertisement whose end cannot be told
// stays.
RemovedAdvertisements removeEndedAdvertisements(ZDBHelper& database,
                                                const std::filesystem::path& caches,
                                                platform::WallTime now,
                                                const std::set<std::string>& inUse);

}  // namespace portico::services::startad
