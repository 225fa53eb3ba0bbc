; Windows installer of velqlog, built on Linux with makensis (cmake/make-installer.cmake):
;   makensis -DVERSION=x.y.z -DSTAGE=<cmake --install tree> -DOUTFILE=<setup.exe>
;            -DLAYOUT=<build tree>/generated/layout.nsh [-DBROKER -DBROKER_CLSID={...}] [-DCHECK] velqlog.nsi
; (the layout and the class of cmake/layout.cmake)
; Installs the DLL, its import libraries (mingw and MSVC), the header, package files and docs
; under Program Files\velqlog, the sample configuration where the library reads it (never
; replacing one that exists) and the fallback log root; registers its uninstaller.
;   setup.exe /S [/PATH]   silent; /PATH also adds the bin folder to the system PATH
; The uninstall key's QuietUninstallString returns only once everything is removed.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif
!ifndef LAYOUT
  !error "LAYOUT must name the build's generated/layout.nsh"
!endif
!include "${LAYOUT}"
!ifdef BROKER
!ifndef BROKER_CLSID
  !error "BROKER needs BROKER_CLSID"
!endif
!endif
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrStr}
${UnStrRep}
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velqlog"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\velqlog"  ; LogDropNotices
!define CONFIG_DIR "$PROGRAMFILES64\${CONFIG_SUBDIR}"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
; The account the broker runs as: a built-in service account without a password, given Modify
; on the fallback root below (docs/broker.md).
!define BROKER_ACCOUNT "NT AUTHORITY\LocalService"
!define BROKER_ACCOUNT_SID "S-1-5-19"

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

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles


Function un.onInit
  SetRegView 64
FunctionEnd

!ifdef BROKER
; Ends the broker that runs the program moved aside to velqlog-broker.exe.old: it leaves by itself
; once its registration has changed (answering what its callers sent first); one that does not
; within 10 s is ended; if even that fails, the file goes when Windows restarts, and the
; installer says so.
Function EndPreviousBroker
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\bin\velqlog-broker.exe.old"
    ${IfNot} ${FileExists} "$INSTDIR\bin\velqlog-broker.exe.old"
      Return
    ${EndIf}
    ${If} $1 = 50
      DetailPrint "The previous velqlog-broker.exe did not leave: it is ended"
      nsExec::Exec '"$SYSDIR\taskkill.exe" /f /im velqlog-broker.exe'
      Pop $0
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 75
  Delete /REBOOTOK "$INSTDIR\bin\velqlog-broker.exe.old"
  DetailPrint "The previous velqlog-broker.exe still runs: it is removed when Windows restarts, and the new one answers from then"
  SetErrorLevel 3010
FunctionEnd
!endif

Section "velqlog" SectionMain
  SectionIn RO
  SetOutPath "$INSTDIR\bin"
!ifdef BROKER
  ; An upgrade over a running broker: Windows lets a running program be renamed, not replaced.
  ; Its file is moved aside, the new program registered below, and the previous one ended.
  StrCpy $R9 0
  Delete "$INSTDIR\bin\velqlog-broker.exe.old"
  ClearErrors
  Delete "$INSTDIR\bin\velqlog-broker.exe"
  ${If} ${Errors}
  ${AndIf} ${FileExists} "$INSTDIR\bin\velqlog-broker.exe"
    Rename "$INSTDIR\bin\velqlog-broker.exe" "$INSTDIR\bin\velqlog-broker.exe.old"
    StrCpy $R9 1
  ${EndIf}
!endif
  File "${STAGE}/bin/velqlog.dll"
!ifdef BROKER
  File "${STAGE}/bin/velqlog-broker.exe"
!endif
!ifdef CHECK
  File "${STAGE}/bin/velqlog-check.exe"
!endif
  SetOutPath "$INSTDIR\include"
  File "${STAGE}/include/velqlog.h"
  File "${STAGE}/include/velqlog_version.h"
  SetOutPath "$INSTDIR\lib"
  File "${STAGE}/lib/libvelqlog.dll.a"
  File "${STAGE}/lib/velqlog.lib"
  SetOutPath "$INSTDIR\lib\cmake\velqlog"
  File "${STAGE}/lib/cmake/velqlog/*.cmake"
  SetOutPath "$INSTDIR\lib\pkgconfig"
  File "${STAGE}/lib/pkgconfig/velqlog.pc"
  SetOutPath "$INSTDIR\doc"
  File "${STAGE}/share/doc/velqlog/*.md"

  ; The machine-wide configuration is the administrator's once it exists.
  SetOutPath "${CONFIG_DIR}"
  SetOverwrite off
  File "${STAGE}/share/velqlog/${CONFIG_NAME}"
  SetOverwrite on

  ; The fallback log root on the system drive, as the library finds it.
  StrCpy $0 $WINDIR 3
  CreateDirectory "$0${FALLBACK_ROOT}"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velqlog ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "VELQ"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Run in place, the uninstaller is one process that a script can wait for; it cannot remove
  ; its own file, which the command interpreter does once it has returned.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$SYSDIR\cmd.exe" /d /s /c ""$INSTDIR\uninstall.exe" /S _?=$INSTDIR&& del /f /q "$INSTDIR\uninstall.exe" && rmdir "$INSTDIR""'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

!ifdef BROKER
  ExecWait '"$INSTDIR\bin\velqlog-broker.exe" /RegServer' $1
  IntCmp $1 0 +3
    DetailPrint "velqlog-broker.exe /RegServer failed: $1"
    SetErrorLevel 2
  ${If} $R9 = 1
    Call EndPreviousBroker
  ${EndIf}
  ; Where an administrator sets the account COM starts the broker as.
  WriteRegStr HKLM "Software\Classes\AppID\${BROKER_CLSID}" "" "velqlog broker"
  WriteRegStr HKLM "Software\Classes\AppID\${BROKER_CLSID}" "RunAs" "${BROKER_ACCOUNT}"
  WriteRegStr HKLM "Software\Classes\AppID\velqlog-broker.exe" "AppID" "${BROKER_CLSID}"
  WriteRegStr HKLM "Software\Classes\CLSID\${BROKER_CLSID}" "AppID" "${BROKER_CLSID}"
  StrCpy $0 $WINDIR 3
  nsExec::Exec '"$SYSDIR\icacls.exe" "$0${FALLBACK_ROOT}" /grant *${BROKER_ACCOUNT_SID}:(OI)(CI)M'
  Pop $1
  StrCmp $1 0 +2
    DetailPrint "Could not give ${BROKER_ACCOUNT} Modify on $0${FALLBACK_ROOT}: $1"
!endif
  ; ---- The event source of the library's notices of dropped records (LogDropNotices) ----
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\bin\velqlog.dll"
  ; ---- end of the event source ----
SectionEnd

; The system PATH is changed only when it can be read whole.
Section /o "Add the bin folder to the system PATH" SectionPath
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    DetailPrint "The system PATH cannot be read whole: add $INSTDIR\bin yourself"
    Return
  ${EndIf}
  StrLen $1 $0
  StrLen $2 "$INSTDIR\bin"
  IntOp $1 $1 + $2
  IntOp $1 $1 + 2
  ${If} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The system PATH is too long to change here: add $INSTDIR\bin yourself"
    Return
  ${EndIf}
  ${StrStr} $1 ";$0;" ";$INSTDIR\bin;"
  ${If} $1 != ""
    Return
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR\bin"
  ${Else}
    StrCpy $0 "$0;$INSTDIR\bin"
  ${EndIf}
  WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 1
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

; After the sections: it selects one by its index.
Function .onInit
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; Removes what the installer put there; the configuration and the logs stay.
Section "Uninstall"
  ; ---- The event source of the library's notices of dropped records ----
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  ; ---- end of the event source ----
!ifdef BROKER
  ; No new activation reaches the broker once it is unregistered; a server still running is
  ; stopped, and only when that fails is its file left for the next restart.
  ExecWait '"$INSTDIR\bin\velqlog-broker.exe" /UnregServer'
  DeleteRegKey HKLM "Software\Classes\AppID\${BROKER_CLSID}"
  DeleteRegKey HKLM "Software\Classes\AppID\velqlog-broker.exe"
  ; A running broker sees its registration go and leaves once it has answered its callers.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\bin\velqlog-broker.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 25
  ${If} ${FileExists} "$INSTDIR\bin\velqlog-broker.exe"
    nsExec::Exec '"$SYSDIR\taskkill.exe" /f /im velqlog-broker.exe'
    Pop $0
    StrCpy $1 0
    ${Do}
      Sleep 200
      ClearErrors
      Delete "$INSTDIR\bin\velqlog-broker.exe"
      ${IfNot} ${Errors}
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
    ${LoopUntil} $1 >= 50
    ${If} ${FileExists} "$INSTDIR\bin\velqlog-broker.exe"
      Delete /REBOOTOK "$INSTDIR\bin\velqlog-broker.exe"
      DetailPrint "velqlog-broker.exe is in use: it is removed when Windows restarts"
    ${EndIf}
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\bin\velqlog-broker.exe.old"
!endif
!ifdef CHECK
  Delete "$INSTDIR\bin\velqlog-check.exe"
!endif
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 = 1
    Call un.RemoveFromPath
  ${EndIf}
  Delete "$INSTDIR\bin\velqlog.dll"
  Delete "$INSTDIR\include\velqlog.h"
  Delete "$INSTDIR\include\velqlog_version.h"
  Delete "$INSTDIR\lib\libvelqlog.dll.a"
  Delete "$INSTDIR\lib\velqlog.lib"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogConfig.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogConfigVersion.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogTargets.cmake"
  Delete "$INSTDIR\lib\cmake\velqlog\velqlogTargets-*.cmake"
  Delete "$INSTDIR\lib\pkgconfig\velqlog.pc"
  Delete "$INSTDIR\doc\*.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\doc"
  RMDir "$INSTDIR\lib\cmake\velqlog"
  RMDir "$INSTDIR\lib\cmake"
  RMDir "$INSTDIR\lib\pkgconfig"
  RMDir "$INSTDIR\lib"
  RMDir "$INSTDIR\include"
  RMDir /REBOOTOK "$INSTDIR\bin"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Run as "uninstall.exe" alone, NSIS has copied the uninstaller to a folder in Temp and runs that
; copy, which cannot remove itself: a hidden command interpreter removes the folder once it has
; left. (The uninstall key's QuietUninstallString runs it in place instead.)
Function un.onUninstSuccess
  ${GetFileName} $EXEDIR $0
  StrCpy $0 $0 4
  ${If} $EXEDIR != $INSTDIR
  ${AndIf} $0 == "~nsu"
    SetOutPath "$TEMP"
    ExecShell "" "$SYSDIR\cmd.exe" '/d /c for /l %i in (1,1,30) do @(ping -n 2 127.0.0.1 >nul & rmdir /s /q "$EXEDIR" 2>nul & if not exist "$EXEDIR" exit 0)' SW_HIDE
  ${EndIf}
FunctionEnd

; Takes out the entry the installer added, wherever it now stands in the list.
Function un.RemoveFromPath
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    DetailPrint "The system PATH cannot be read whole: take $INSTDIR\bin out yourself"
    Return
  ${EndIf}
  StrLen $1 $0
  IntOp $1 $1 + 2
  ${If} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The system PATH is too long to change here: take $INSTDIR\bin out yourself"
    Return
  ${EndIf}
  ${UnStrRep} $1 ";$0;" ";$INSTDIR\bin;" ";"
  StrCpy $1 $1 "" 1
  StrCpy $1 $1 -1
  ${If} $1 != $0
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
FunctionEnd
