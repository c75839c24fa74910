; The Windows installer: the program with the DLLs, plugins and QML imports it
; loads, a Start-menu entry, an uninstaller listed among the installed
; programs, and an inbound firewall rule for the scoring server's
; announcements. tools/windows/build.sh runs makensis with:
;   /DVERSION=x.y   /DSTAGE=<folder the program was installed into>
;   /DOUTFILE=<installer to write>   /DICON=<the application's .ico>
; `setup.exe /S` installs silently (tests do), `/D=C:\folder` chooses where.

Unicode true
; Debian's Wine is 64-bit only, and so is the program: a 64-bit stub.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel highest

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "StrFunc.nsh"
; Defines the function before the sections use it.
${StrStr}

!define APPNAME "MERLOXCloud_Qe"
!define PUBLISHER "MERLOX"
!define EXE "merloxcloud.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MERLOXCloud_qe"
!define FIREWALL_RULE "MERLOXCloud_Qe (annonces du serveur MERLOX)"

Name "${APPNAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APPNAME}"
BrandingText "${APPNAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1036 "ProductName" "${APPNAME}"
VIAddVersionKey /LANG=1036 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${APPNAME}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "LegalCopyright" "2026 ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

Var FirewallAdded

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "${APPNAME} demande une version 64 bits de Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
    ; An administrator installs for every user of the machine, anyone else
    ; for themselves, under their own folder.
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 == "Admin"
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
        StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${APPNAME}"
    ${EndIf}
FunctionEnd

Section "Programme" SecMain
    SectionIn RO
    SetOutPath "$INSTDIR"
    ; An update replaces the program's files; the operator's settings and
    ; documents are elsewhere (the registry, the local application data).
    RMDir /r "$INSTDIR\plugins"
    RMDir /r "$INSTDIR\qml"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APPNAME}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
    SectionGetSize ${SecMain} $0
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Venue networks are often of the "public" kind, where Windows drops the
; scoring server's UDP announcements unless a rule lets them in. The rule
; needs administrator rights; without them (or where netsh has no firewall)
; the installation still completes, and says how to allow the ports by hand.
Section "Pare-feu" SecFirewall
    StrCpy $FirewallAdded 0
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $0
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=UDP localport=5433,5434 program="$INSTDIR\${EXE}" profile=any enable=yes'
    Pop $0
    ; Only a rule the firewall shows counts: a netsh without a firewall (as
    ; Wine's) may answer success and keep nothing.
    ${If} $0 == 0
        nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall show rule name="${FIREWALL_RULE}"'
        Pop $0
        Pop $1
        ${StrStr} $2 $1 "5433"
        ${If} $0 != 0
        ${OrIf} $2 == ""
            StrCpy $0 "règle absente"
        ${EndIf}
    ${EndIf}
    ${If} $0 == 0
        StrCpy $FirewallAdded 1
        DetailPrint "Règle du pare-feu ajoutée : UDP 5433 et 5434 en entrée pour ${EXE}."
    ${Else}
        DetailPrint "La règle du pare-feu n'a pas pu être ajoutée ($0)."
        DetailPrint "Autorisez à la main les ports UDP 5433 et 5434 en entrée pour ${EXE}."
        MessageBox MB_ICONINFORMATION "La règle du pare-feu n'a pas pu être ajoutée.$\r$\n$\r$\nSur un réseau « public », Windows bloque alors les annonces du serveur MERLOX. Autorisez à la main les ports UDP 5433 et 5434 en entrée pour $INSTDIR\${EXE}, ou relancez l'installation en tant qu'administrateur." /SD IDOK
    ${EndIf}
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "FirewallRule" $FirewallAdded
SectionEnd

Function un.onInit
    SetRegView 64
    ; Uninstall from the context the installation was made in.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd

Section "Uninstall"
    ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "FirewallRule"
    ${If} $0 == 1
        nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
        Pop $0
    ${EndIf}
    Delete "$SMPROGRAMS\${APPNAME}.lnk"
    RMDir /r "$INSTDIR\plugins"
    RMDir /r "$INSTDIR\qml"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\qt.conf"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ; The operator's settings, password and documents stay: a later
    ; installation finds them again.
SectionEnd
