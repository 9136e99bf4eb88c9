/*
 * Reads and writes the fixed parts of the ZIP headers declared in the records header, finds and
 * decodes extra-field blocks, and converts DOS date/time pairs to and from seconds since 1970.
 * Each parse reads little-endian fields at fixed offsets from a pointer that must cover the
 * record's kSize bytes, and returns nothing only when the signature differs. Each write appends
 * the signature and the same fields in the same order, so parsing written bytes gives back the
 * same values. find_extra picks a block out of a raw extra area, and Zip64Extra::parse or
 * AesExtra::parse then decodes that block's data. Both time conversions go through a count of days
 * since 1970, which the two private calendar helpers compute.
 */
#include "engine/zip/zip_records.h"

namespace sorvik::zip {

// Only the signature is checked, so sizes holding 0xFFFFFFFF come back as stored and must be
// resolved through the ZIP64 extra field.
std::optional<LocalFileHeader> LocalFileHeader::parse(const unsigned char* p) {
    if (get_u32(p) != kLocalHeaderSig) return std::nullopt;
    LocalFileHeader h;
    h.version_needed = get_u16(p + 4);
    h.flags = get_u16(p + 6);
    h.method = get_u16(p + 8);
    h.mod_time = get_u16(p + 10);
    h.mod_date = get_u16(p + 12);
    h.crc32 = get_u32(p + 14);
    h.compressed_size = get_u32(p + 18);
    h.uncompressed_size = get_u32(p + 22);
    h.name_length = get_u16(p + 26);
    h.extra_length = get_u16(p + 28);
    return h;
}

// Appends exactly 30 bytes. name_length and extra_length must match the name and extra the caller
// appends next, because nothing here relates them.
void LocalFileHeader::write(std::string& out) const {
    put_u32(out, kLocalHeaderSig);
    put_u16(out, version_needed);
    put_u16(out, flags);
    put_u16(out, method);
    put_u16(out, mod_time);
    put_u16(out, mod_date);
    put_u32(out, crc32);
    put_u32(out, compressed_size);
    put_u32(out, uncompressed_size);
    put_u16(out, name_length);
    put_u16(out, extra_length);
}

// Any size or offset holding the marker is left for the caller, which passes one want_ flag per
// marked field to Zip64Extra::parse.
std::optional<CentralDirHeader> CentralDirHeader::parse(const unsigned char* p) {
    if (get_u32(p) != kCentralHeaderSig) return std::nullopt;
    CentralDirHeader h;
    h.version_made_by = get_u16(p + 4);
    h.version_needed = get_u16(p + 6);
    h.flags = get_u16(p + 8);
    h.method = get_u16(p + 10);
    h.mod_time = get_u16(p + 12);
    h.mod_date = get_u16(p + 14);
    h.crc32 = get_u32(p + 16);
    h.compressed_size = get_u32(p + 20);
    h.uncompressed_size = get_u32(p + 24);
    h.name_length = get_u16(p + 28);
    h.extra_length = get_u16(p + 30);
    h.comment_length = get_u16(p + 32);
    h.disk_start = get_u16(p + 34);
    h.internal_attributes = get_u16(p + 36);
    h.external_attributes = get_u32(p + 38);
    h.local_header_offset = get_u32(p + 42);
    return h;
}

void CentralDirHeader::write(std::string& out) const {
    put_u32(out, kCentralHeaderSig);
    put_u16(out, version_made_by);
    put_u16(out, version_needed);
    put_u16(out, flags);
    put_u16(out, method);
    put_u16(out, mod_time);
    put_u16(out, mod_date);
    put_u32(out, crc32);
    put_u32(out, compressed_size);
    put_u32(out, uncompressed_size);
    put_u16(out, name_length);
    put_u16(out, extra_length);
    put_u16(out, comment_length);
    put_u16(out, disk_start);
    put_u16(out, internal_attributes);
    put_u32(out, external_attributes);
    put_u32(out, local_header_offset);
}

// The archive comment of comment_length bytes follows these 22 bytes. Locating the record is the
// caller's job.
std::optional<EndOfCentralDir> EndOfCentralDir::parse(const unsigned char* p) {
    if (get_u32(p) != kEndOfCentralDirSig) return std::nullopt;
    EndOfCentralDir e;
    e.disk_number = get_u16(p + 4);
    e.cd_start_disk = get_u16(p + 6);
    e.entries_on_disk = get_u16(p + 8);
    e.entries_total = get_u16(p + 10);
    e.cd_size = get_u32(p + 12);
    e.cd_offset = get_u32(p + 16);
    e.comment_length = get_u16(p + 20);
    return e;
}

void EndOfCentralDir::write(std::string& out) const {
    put_u32(out, kEndOfCentralDirSig);
    put_u16(out, disk_number);
    put_u16(out, cd_start_disk);
    put_u16(out, entries_on_disk);
    put_u16(out, entries_total);
    put_u32(out, cd_size);
    put_u32(out, cd_offset);
    put_u16(out, comment_length);
}

// record_size is returned as stored and not compared with kSize - 12, so any extensible data after
// the 56 bytes is the caller's concern.
std::optional<Zip64EndOfCentralDir> Zip64EndOfCentralDir::parse(const unsigned char* p) {
    if (get_u32(p) != kZip64EndOfCentralDirSig) return std::nullopt;
    Zip64EndOfCentralDir e;
    e.record_size = get_u64(p + 4);
    e.version_made_by = get_u16(p + 12);
    e.version_needed = get_u16(p + 14);
    e.disk_number = get_u32(p + 16);
    e.cd_start_disk = get_u32(p + 20);
    e.entries_on_disk = get_u64(p + 24);
    e.entries_total = get_u64(p + 32);
    e.cd_size = get_u64(p + 40);
    e.cd_offset = get_u64(p + 48);
    return e;
}

void Zip64EndOfCentralDir::write(std::string& out) const {
    put_u32(out, kZip64EndOfCentralDirSig);
    put_u64(out, record_size);
    put_u16(out, version_made_by);
    put_u16(out, version_needed);
    put_u32(out, disk_number);
    put_u32(out, cd_start_disk);
    put_u64(out, entries_on_disk);
    put_u64(out, entries_total);
    put_u64(out, cd_size);
    put_u64(out, cd_offset);
}

std::optional<Zip64Locator> Zip64Locator::parse(const unsigned char* p) {
    if (get_u32(p) != kZip64LocatorSig) return std::nullopt;
    Zip64Locator l;
    l.eocd64_disk = get_u32(p + 4);
    l.eocd64_offset = get_u64(p + 8);
    l.total_disks = get_u32(p + 16);
    return l;
}

void Zip64Locator::write(std::string& out) const {
    put_u32(out, kZip64LocatorSig);
    put_u32(out, eocd64_disk);
    put_u64(out, eocd64_offset);
    put_u32(out, total_disks);
}

// Blocks are a 2-byte id, a 2-byte length, then the data. pos only ever advances past a block
// whose length fit, so pos never exceeds extra.size() and the unsigned subtractions cannot wrap.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id) {
    std::size_t pos = 0;
    // Fewer than 4 bytes left cannot hold a block header, so the search ends with nothing.
    while (extra.size() - pos >= 4) {
        const unsigned char* p = bytes_of(extra) + pos;
        const std::uint16_t block_id = get_u16(p);
        const std::size_t len = get_u16(p + 2);
        // A block claiming more data than remains ends the search, so a truncated block is never
        // returned even when its id matches.
        if (len > extra.size() - pos - 4) return std::nullopt;
        if (block_id == id) return extra.substr(pos + 4, len);
        pos += 4 + len;
    }
    return std::nullopt;
}

// Values are taken in the fixed order, skipping the ones not wanted. With only compressed size and
// offset wanted, bytes 0..7 give the size and 8..15 the offset. Bytes past what was wanted are
// ignored.
std::optional<Zip64Extra> Zip64Extra::parse(std::string_view data, bool want_uncompressed,
                                            bool want_compressed, bool want_offset,
                                            bool want_disk) {
    Zip64Extra z;
    std::size_t pos = 0;
    // pos grows only after the length check passes, so data.size() - pos stays non-negative.
    auto take64 = [&](std::optional<std::uint64_t>& slot) {
        if (data.size() - pos < 8) return false;
        slot = get_u64(bytes_of(data) + pos);
        pos += 8;
        return true;
    };
    if (want_uncompressed && !take64(z.uncompressed_size)) return std::nullopt;
    if (want_compressed && !take64(z.compressed_size)) return std::nullopt;
    if (want_offset && !take64(z.local_header_offset)) return std::nullopt;
    if (want_disk) {
        if (data.size() - pos < 4) return std::nullopt;
        // pos is not advanced because the disk number is the last value read.
        z.disk_start = get_u32(bytes_of(data) + pos);
    }
    return z;
}

// The length counts only present values. Both sizes alone give length 16, so the block is 20
// bytes.
void Zip64Extra::write(std::string& out) const {
    std::uint16_t len = 0;
    if (uncompressed_size) len += 8;
    if (compressed_size) len += 8;
    if (local_header_offset) len += 8;
    if (disk_start) len += 4;
    put_u16(out, kExtraZip64);
    put_u16(out, len);
    if (uncompressed_size) put_u64(out, *uncompressed_size);
    if (compressed_size) put_u64(out, *compressed_size);
    if (local_header_offset) put_u64(out, *local_header_offset);
    if (disk_start) put_u32(out, *disk_start);
}

// The 7 data bytes are vendor version (0..1), "AE" (2..3), strength (4) and method (5..6). Longer
// data is accepted and its tail is ignored.
std::optional<AesExtra> AesExtra::parse(std::string_view data) {
    if (data.size() < 7) return std::nullopt;
    const unsigned char* p = bytes_of(data);
    if (p[2] != 'A' || p[3] != 'E') return std::nullopt;
    AesExtra a;
    a.vendor_version = get_u16(p);
    a.strength = p[4];
    a.method = get_u16(p + 5);
    return a;
}

void AesExtra::write(std::string& out) const {
    put_u16(out, kExtraAes);
    put_u16(out, 7);
    put_u16(out, vendor_version);
    out.push_back('A');
    out.push_back('E');
    out.push_back(static_cast<char>(strength));
    put_u16(out, method);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known
// era-based civil calendar arithmetic).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Moving January and February to the end of the previous year puts any leap day last, so a
    // day-of-year counted from March needs no leap test. Example: 1980-01-01 gives y=1979, era=4,
    // yoe=379, doy=306, doe=138732, and 4*146097+138732-719468 = 3652.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Subtracting 146096 before dividing makes negative day counts round down to the earlier
    // 400-year era instead of toward zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool is_leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<std::uint64_t> dos_to_unix(DosDateTime dt) {
    const unsigned year = 1980u + (dt.date >> 9);
    const unsigned month = (dt.date >> 5) & 0x0F;
    const unsigned day = dt.date & 0x1F;
    const unsigned hour = dt.time >> 11;
    const unsigned minute = (dt.time >> 5) & 0x3F;
    const unsigned second = (dt.time & 0x1F) * 2u;
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Fields of zero are rejected here: month 0 or day 0 would index kDays[-1] or name no day.
    if (year > 2107 || month < 1 || month > 12 || day < 1) return std::nullopt;
    const unsigned month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1u : 0u);
    // The stored field counts half-seconds. A stored 30 gives 60 and passes, while 31 gives 62 and
    // fails.
    if (day > month_days || hour >= 24 || minute >= 60 || second >= 61) return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day);
    // Example: date 0x0021 (1980-01-01) with time 0 gives 3652 * 86400 = 315532800.
    return static_cast<std::uint64_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

DosDateTime unix_to_dos(std::int64_t seconds) {
    // Integer division truncates toward zero, so a negative remainder is moved into 0..86399 by
    // borrowing a day. Example: -1 gives day -1 with rest 86399, which is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    // The fallback date word (1 << 5) | 1 is year offset 0, month 1 and day 1, with time 0, which
    // is 1980-01-01 00:00:00.
    if (year < 1980 || year > 2107)
        return DosDateTime{static_cast<std::uint16_t>((1u << 5) | 1u), 0};
    const auto hour = static_cast<unsigned>(rest / 3600);
    const auto minute = static_cast<unsigned>(rest / 60 % 60);
    const auto second = static_cast<unsigned>(rest % 60);
    DosDateTime dt;
    dt.date =
        static_cast<std::uint16_t>((static_cast<unsigned>(year - 1980) << 9) | (month << 5) | day);
    // Halving rounds odd seconds down. 59 s is stored as 29, which reads back as 58.
    dt.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return dt;
}

}  // namespace sorvik::zip
