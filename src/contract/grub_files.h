// The GRUB files of a patch and of the factory partition: the factory update
// replaces them, the flash stage checks them before it does.
#pragma once

// The folder on the factory partition that holds them, and its files.
#define UPDT_GRUB_DIR "boot/grub/"
#define UPDT_GRUB_STAGE "stage2"
#define UPDT_GRUB_STAGE_OLD_MODEL "grub.oldmodel"  // the stage file older models take
#define UPDT_GRUB_CONF "grub.conf"
// The GRUB version file, in the patch and at the factory partition's top, and its key.
#define UPDT_GRUB_VER "GRUB_VER"
#define UPDT_GRUB_VERSION_KEY "GRUB_VERSION"
