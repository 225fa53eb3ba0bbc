; Windows installer of velqlog, built on Linux with makensis (cmake/make-installer.cmake):
;   makensis -DVERSION=x.y.z -DSTAGE=<cmake --install tree> -DOUTFILE=<setup.exe> [-DBROKER] [-DCHECK] velqlog.nsi
; Installs the DLL, its import libraries (mingw and MSVC), the header and package files under
; Program Files\velqlog, the sample configuration where the library reads it (never replacing
; one that exists) and the fallback log root; registers its uninstaller. /S runs it silently.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velqlog"
!define CONFIG_DIR "$PROGRAMFILES64\VELQClient\Common"

Name "velqlog ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velqlog"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "velqlog"
VIAddVersionKey /LANG=1033 "CompanyName" "VELQ"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 VELQ"
VIAddVersionKey /LANG=1033 "FileDescription" "velqlog ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "velqlog"
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}/bin/velqlog.dll"
!ifdef BROKER
  File "${STAGE}/bin/velqlog-broker.exe"
!endif
!ifdef CHECK
  File "${STAGE}/bin/velqlog-check.exe"
!endif
  SetOutPath "$INSTDIR\include"
  File "${STAGE}/include/velqlog.h"
  SetOutPath "$INSTDIR\lib"
  File "${STAGE}/lib/libvelqlog.dll.a"
  File "${STAGE}/lib/velqlog.lib"
  SetOutPath "$INSTDIR\lib\cmake\velqlog"
  File "${STAGE}/lib/cmake/velqlog/*.cmake"
  SetOutPath "$INSTDIR\lib\pkgconfig"
  File "${STAGE}/lib/pkgconfig/velqlog.pc"

  ; The machine-wide configuration is the administrator's once it exists.
  SetOutPath "${CONFIG_DIR}"
  SetOverwrite off
  File "${STAGE}/share/velqlog/VELQClientLog.ini"
  SetOverwrite on

  ; The fallback log root on the system drive, as the library finds it.
  StrCpy $0 $WINDIR 3
  CreateDirectory "$0VELQROOT"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velqlog ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "VELQ"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

!ifdef BROKER
  ExecWait '"$INSTDIR\bin\velqlog-broker.exe" /RegServer' $1
  IntCmp $1 0 +3
    DetailPrint "velqlog-broker.exe /RegServer failed: $1"
    SetErrorLevel 2
!endif
SectionEnd

; Removes what the installer put there; the configuration and the logs stay.
Section "Uninstall"
!ifdef BROKER
  ExecWait '"$INSTDIR\bin\velqlog-broker.exe" /UnregServer'
  Delete "$INSTDIR\bin\velqlog-broker.exe"
!endif
!ifdef CHECK
  Delete "$INSTDIR\bin\velqlog-check.exe"
!endif
  Delete "$INSTDIR\bin\velqlog.dll"
  Delete "$INSTDIR\include\velqlog.h"
  Delete "$INSTDIR\lib\libvelqlog.dll.a"
  Delete "$INSTDIR\lib\velqlog.lib"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogConfig.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogConfigVersion.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogTargets.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogTargets-*.cmake"
  Delete "$INSTDIR\lib\pkgconfig\velqlog.pc"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\lib\cmake\velqlog"
  RMDir "$INSTDIR\lib\cmake"
  RMDir "$INSTDIR\lib\pkgconfig"
  RMDir "$INSTDIR\lib"
  RMDir "$INSTDIR\include"
  RMDir "$INSTDIR\bin"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
