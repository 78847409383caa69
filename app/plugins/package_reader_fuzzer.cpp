// A ".deckPlugin" package from outside: the archive walk, every entry's extraction and the
// whole validation. What decodes must be safe to unpack, and no extraction may hold more
// than its limit.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>

#include "app/plugins/package_reader.h"
#include "app/plugins/plugin_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kLimit = 1 << 20;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  auto archive = kavora::DecodePackage(bytes);
  if (archive.ok()) {
    kavora::testing::ResetPeakExtractionBytes();
    for (const auto& entry : archive->entries) {
      if (!kavora::IsSafeRelativePath(entry.name)) abort();
      auto content = kavora::PackageEntryBytes(*archive, entry, kLimit);
      if (content.ok() && content->size() != entry.declared_size) abort();
    }
    if (kavora::testing::PeakExtractionBytes() > kLimit) abort();
  }
  const kavora::PluginValidationResult result = kavora::ValidatePackageBytes(bytes);
  if (result.ok != result.manifest.has_value() || result.ok != result.errors.isEmpty()) abort();
  if (result.ok && (!archive.ok() || !kavora::IsSafePluginId(result.manifest->id))) abort();
  return 0;
}
