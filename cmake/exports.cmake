# The library's entry points, in the order of their ordinals in the DLL. The .def of the DLL and
# the version script of the shared library are made from this list, and the export tests hold it
# against the declarations in include/velqlog.h and against what the built library exports.
set(VELQLOG_EXPORTS
  logInit
  logTermainal
  logFmt
  logFmtEx
  logOneItem
  logStringArray
  logVectoruchar
  logTradeInfo)
# The version node of the shared library's symbols, and the release the Debian symbols file
# gives for each entry point: the one all of them came in.
set(VELQLOG_EXPORTS_NODE VELQLOG_0)
set(VELQLOG_EXPORTS_SINCE 0.1.0)
