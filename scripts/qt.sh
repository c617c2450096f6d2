# Sourced by the scripts. The Qt major version that CMAKE_ARGS asks for (5 unless it holds
# -DQT_MAJOR_VERSION=6), the Debian package that provides it, and the suffix that keeps
# each configuration's build directory apart (build, build-qt6, build-portable,
# build-qt6-portable).
qt_major=5
if [[ " ${CMAKE_ARGS:-} " =~ [[:space:]]-DQT_MAJOR_VERSION(:[A-Z]+)?=([^[:space:]]+) ]]; then
  qt_major=${BASH_REMATCH[2]}
fi
case $qt_major in
5) qt_package=qtbase5-dev; build_suffix="" ;;
6) qt_package=qt6-base-dev; build_suffix=-qt6 ;;
*) echo "QT_MAJOR_VERSION must be 5 or 6, not '$qt_major'" >&2; exit 2 ;;
esac
# The portable code paths, built on Linux: a build of their own, never mixed with the native one.
if [[ " ${CMAKE_ARGS:-} " =~ [[:space:]]-DSOFTWARE_UPGRADE_PORTABLE(:[A-Z]+)?=(ON|on|On|1|TRUE|true|YES|yes)[[:space:]] ]]; then
  build_suffix=$build_suffix-portable
fi
