; The Windows installer of Tessaline 青梭, built on Debian by scripts/package-windows.sh:
;   makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DEXE=tessaline.exe -DICON=tessaline.ico \
;            -DOUTFILE=Tessaline-x.y.z-setup.exe tessaline.nsi
;
; It installs for the current user without administrator rights, into
; %LOCALAPPDATA%\Programs\Tessaline, where the data folder beside the executable is writable.
; Silent mode: "/S" (with "/DESKTOP" for a desktop shortcut on a first install; an update keeps
; the shortcuts the operator has). The uninstaller removes the program and keeps the data
; folder; "/REMOVEDATA" (or the item on its components page) removes that too.

; A 64-bit installer for the 64-bit program (it runs where a 32-bit one could not, such as a
; 64-bit-only wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "Give -DVERSION, -DEXE, -DICON and -DOUTFILE"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define APPNAME "Tessaline 青梭"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaline"
!define APPKEY "Software\Tessaline"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tessaline"
InstallDirRegKey HKCU "${APPKEY}" "InstallDir"
BrandingText "${APPNAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APPNAME}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APPNAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Tessaline"

; Set when a copy of the program was running from the install folder during the install: it
; goes on running from "tessaline.exe.old", and the new version starts with the next launch.
Var Running

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${APPNAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

Section "青梭主程序与开始菜单快捷方式" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  StrCpy $Running 0
  ; A running executable cannot be overwritten but can be renamed: the running copy goes on
  ; from "tessaline.exe.old", which the new version deletes at its first start.
  Delete "$INSTDIR\tessaline.exe.old"
  ${If} ${FileExists} "$INSTDIR\tessaline.exe"
    ClearErrors
    Rename "$INSTDIR\tessaline.exe" "$INSTDIR\tessaline.exe.old"
    ${If} ${Errors}
      MessageBox MB_ICONSTOP "无法替换 $INSTDIR\tessaline.exe，请先从托盘图标退出青梭后重试。" /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}
  File "/oname=tessaline.exe" "${EXE}"
  ; Succeeds unless the renamed copy is still running.
  Delete "$INSTDIR\tessaline.exe.old"
  ${If} ${FileExists} "$INSTDIR\tessaline.exe.old"
    StrCpy $Running 1
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\tessaline.exe" "" "$INSTDIR\tessaline.exe" 0

  WriteRegStr HKCU "${APPKEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" "$\"$INSTDIR\tessaline.exe$\",0"
  WriteRegStr HKCU "${UNINSTKEY}" "Publisher" "Tessaline"
  WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTKEY}" "EstimatedSize" $0
SectionEnd

Section "桌面快捷方式" SecDesktop
  CreateShortcut "$DESKTOP\${APPNAME}.lnk" "$INSTDIR\tessaline.exe" "" "$INSTDIR\tessaline.exe" 0
SectionEnd

Function .onInit
  ; A silent install makes a desktop shortcut when asked to ("/DESKTOP") or when one is there
  ; already (an update keeps it); an interactive one offers it checked.
  ${If} ${Silent}
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/DESKTOP" $R1
    ${If} ${Errors}
    ${AndIfNot} ${FileExists} "$DESKTOP\${APPNAME}.lnk"
      SectionSetFlags ${SecDesktop} 0
    ${EndIf}
  ${EndIf}
FunctionEnd

Function LaunchProgram
  ${If} $Running == 1
    MessageBox MB_ICONINFORMATION "青梭正在运行。请从托盘图标退出后重新启动，即可使用新版本。"
  ${Else}
    Exec "$\"$INSTDIR\tessaline.exe$\""
  ${EndIf}
FunctionEnd

; A running executable cannot be deleted: the uninstaller stops before removing anything while
; the program runs, from tessaline.exe or, after an install over a running copy, from
; tessaline.exe.old.
!macro un.RemoveUnlessRunning FILE
  Delete "${FILE}"
  ${If} ${FileExists} "${FILE}"
    MessageBox MB_ICONSTOP "青梭正在运行，请先从托盘图标退出后再卸载。" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!macroend

Section "un.青梭主程序与快捷方式" UnSecMain
  SectionIn RO
  !insertmacro un.RemoveUnlessRunning "$INSTDIR\tessaline.exe.old"
  !insertmacro un.RemoveUnlessRunning "$INSTDIR\tessaline.exe"
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  Delete "$DESKTOP\${APPNAME}.lnk"
  DeleteRegKey HKCU "${UNINSTKEY}"
  DeleteRegKey HKCU "${APPKEY}"
  Delete "$INSTDIR\uninstall.exe"
SectionEnd

Section /o "un.数据目录（脚本、文档、主机、执行记录与日志）" UnSecData
  RMDir /r "$INSTDIR\data"
SectionEnd

Section "-un.Folder"
  ; Only when empty: a kept data folder keeps the install folder too.
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
