# Builds one MSI from the staged files (cmake -P, at build time):
#   -D WIXL=... -D MSIBUILD=... -D STAGE=dir -D WXS=file -D MSI=file -D VERSION=a.b.c.d
# Every build is a product of its own: a new ProductCode each time, so that a
# rebuilt package of the same version upgrades the installed one (through the
# major upgrade) instead of being refused as another package of the same
# product.
# The product family, the same for every version: what upgrades look for.
set(upgrade_code 6F0E3B54-2C1D-4B8A-9E67-3A5D2C4B7F10)
string(TIMESTAMP now "%Y%m%d%H%M%S%f" UTC)
string(RANDOM LENGTH 32 ALPHABET 0123456789ABCDEF salt)
string(UUID product_code NAMESPACE ${upgrade_code}
       NAME "QZVideoSource ${VERSION} ${now} ${salt}" TYPE SHA1 UPPER)

file(REMOVE ${MSI})
execute_process(COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D ProductCode=${product_code}
                        -D UpgradeCode=${upgrade_code} -o ${MSI} ${WXS}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed (${rc})")
endif()

# What wixl leaves out or cannot say:
# - the undo steps' rollback type (wixl writes every non-immediate action as
#   deferred): deferred, rollback, no impersonation, result ignored, exe named
#   by a property;
# - the versions of the versioned files (the one version, which each binary's
#   resource holds), so that Windows Installer compares them as versions;
# - the major upgrade over a package of the same version
#   (msidbUpgradeAttributesVersionMaxInclusive on the row that finds older
#   products; the row that finds newer ones stays exclusive, so only a higher
#   version counts as a downgrade). The column is part of the table's key:
#   the row is made anew.
foreach(query
    "UPDATE `CustomAction` SET `Type` = 3442 WHERE `Action` = 'Register64Rollback' OR `Action` = 'Register32Rollback' OR `Action` = 'Unregister64Rollback' OR `Action` = 'Unregister32Rollback'"
    "UPDATE `File` SET `Version` = '${VERSION}' WHERE `File` = 'QZVideoSource64.dll' OR `File` = 'QZVideoSource32.dll' OR `File` = 'qzcapture.exe' OR `File` = 'qzcapturew.exe'"
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")
  execute_process(COMMAND ${MSIBUILD} ${MSI} -q "${query}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${MSI})
    message(FATAL_ERROR "msibuild failed (${rc}): ${query}")
  endif()
endforeach()
