// The plug-in's one exported symbol: GDAL loads gdal_RYK.so from its plug-in
// directory (or GDAL_DRIVER_PATH) and calls GDALRegister_RYK.
#include <gdal_priv.h>

#include "create_copy.hpp"
#include "dataset.hpp"
#include "options.hpp"

extern "C" __attribute__((visibility("default"))) void GDALRegister_RYK() {
    using namespace ryk::gdal_plugin;
    if (!GDAL_CHECK_VERSION("RYK")) return;
    if (GDALGetDriverByName("RYK") != nullptr) return;

    auto* driver = new GDALDriver();  // owned by the driver manager from RegisterDriver on
    driver->SetDescription("RYK");
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Terrain raster (.ryk)");
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "ryk");
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
    driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, kOpenOptionList);
    driver->SetMetadataItem(GDAL_DCAP_CREATECOPY, "YES");
    driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, kCreationOptionList);
    driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte Int8 Int16 UInt16 Int32 UInt32 Int64 UInt64 Float32 Float64");
    driver->pfnIdentify = RykDataset::Identify;
    driver->pfnOpen = RykDataset::Open;
    driver->pfnCreateCopy = create_copy;
    GetGDALDriverManager()->RegisterDriver(driver);
}
