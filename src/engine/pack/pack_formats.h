// The PackFormat of each writer family (zip_pack.cpp, sevenz_pack.cpp,
// tar_pack.cpp), made for one archive file.
#pragma once

#include <memory>
#include <string>

#include "engine/formats/format_table.h"
#include "engine/pack/pack.h"
#include "engine/pack/pack_driver.h"

namespace sorvik {

struct PackSettings {
    WriteFormat format;
    int level = 0;  // the encoder's own level (encoder_level)
    SecretText password;
    bool encrypt_names = false;
    // What a writer that encodes at the end (7z's solid blocks) needs of the
    // task: its threads (0: encode_threads' choice), progress and cancel.
    unsigned threads = 0;
    ProgressReporter reporter;
    CancelFlag cancel;
};

Result<std::unique_ptr<PackFormat>> make_zip_pack(const std::string& path,
                                                  const PackSettings& settings);
Result<std::unique_ptr<PackFormat>> make_sevenz_pack(const std::string& path,
                                                     const PackSettings& settings);
Result<std::unique_ptr<PackFormat>> make_tar_pack(const std::string& path,
                                                  const PackSettings& settings);

}  // namespace sorvik
