# The machine layout and the broker service's address, each written here once. The code reads
# them from the generated header velqlog_layout.h (cmake/velqlog_layout.h.in); the shipped files
# that name them (the D-Bus files, the Debian scripts, the installer) are configured from them.
# Plain variables only: the installer's script (cmake/make-installer.cmake) includes it too.

# POSIX: the folders the machine-wide configuration and the fallback log root sit in (the
# defaults of VELQLOG_CONFIG_ROOT and VELQLOG_DATA_ROOT). On Windows Program Files and the
# system drive are asked of Windows at run time; these are their usual places, for the docs of
# an install tree.
set(VELQLOG_LAYOUT_CONFIG_ROOT "/etc/opt")
set(VELQLOG_LAYOUT_DATA_ROOT "/var/opt")
set(VELQLOG_LAYOUT_WIN32_CONFIG_ROOT "C:/Program Files")
set(VELQLOG_LAYOUT_WIN32_DATA_ROOT "C:")
# The configuration file under the configuration root: its folders, then its name.
set(VELQLOG_LAYOUT_CONFIG_FOLDERS VELQClient Common)
set(VELQLOG_LAYOUT_CONFIG_NAME "VELQClientLog.ini")
# The fallback log root under the data root (the system drive on Windows), its folder for the
# records logFmt writes without a LogPath, and the trade log's folder and file in it.
set(VELQLOG_LAYOUT_FALLBACK_ROOT "VELQROOT")
set(VELQLOG_LAYOUT_FALLBACK_LOG "VELQlog")
set(VELQLOG_LAYOUT_TRADE_FOLDER "qojtradelog")
set(VELQLOG_LAYOUT_TRADE_FILE "qoj_trade.log")

# The broker: its D-Bus name, object and interface, and its COM class.
set(VELQLOG_BROKER_BUS "com.velq.LogBroker")
set(VELQLOG_BROKER_OBJECT "/com/velq/LogBroker")
set(VELQLOG_BROKER_INTERFACE "com.velq.LogBroker")
set(VELQLOG_BROKER_CLSID "{97197CB7-34DC-4D66-9EF9-D1CDC2103B19}")

# Derived forms.
list(JOIN VELQLOG_LAYOUT_CONFIG_FOLDERS "/" VELQLOG_LAYOUT_CONFIG_DIR)
list(JOIN VELQLOG_LAYOUT_CONFIG_FOLDERS "\\" VELQLOG_LAYOUT_CONFIG_DIR_WIN32)
set(VELQLOG_CONFIG_SUBPATH "${VELQLOG_LAYOUT_CONFIG_DIR}/${VELQLOG_LAYOUT_CONFIG_NAME}")
# The shared folders of the fallback log root that every account writes in.
set(VELQLOG_LAYOUT_SHARED_FOLDERS ${VELQLOG_LAYOUT_FALLBACK_LOG} ${VELQLOG_LAYOUT_TRADE_FOLDER})
list(JOIN VELQLOG_LAYOUT_SHARED_FOLDERS " " VELQLOG_LAYOUT_SHARED_FOLDER_WORDS)
# The class as a CLSID initialiser: {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, ...}}.
string(REPEAT "[0-9A-F]" 4 _velq_x4)
string(REPEAT "${_velq_x4}" 3 _velq_x12)
if(NOT VELQLOG_BROKER_CLSID MATCHES "^[{]${_velq_x4}${_velq_x4}-${_velq_x4}-${_velq_x4}-${_velq_x4}-${_velq_x12}[}]$")
  message(FATAL_ERROR "VELQLOG_BROKER_CLSID is no {8-4-4-4-12} class identifier: ${VELQLOG_BROKER_CLSID}")
endif()
string(REGEX REPLACE "[-{}]" "" _velq_hex "${VELQLOG_BROKER_CLSID}")
string(SUBSTRING "${_velq_hex}" 0 8 _velq_a)
string(SUBSTRING "${_velq_hex}" 8 4 _velq_b)
string(SUBSTRING "${_velq_hex}" 12 4 _velq_c)
set(VELQLOG_BROKER_CLSID_FIELDS "{0x${_velq_a}, 0x${_velq_b}, 0x${_velq_c}, {")
foreach(_velq_at RANGE 16 30 2)
  string(SUBSTRING "${_velq_hex}" ${_velq_at} 2 _velq_byte)
  if(_velq_at GREATER 16)
    string(APPEND VELQLOG_BROKER_CLSID_FIELDS ", ")
  endif()
  string(APPEND VELQLOG_BROKER_CLSID_FIELDS "0x${_velq_byte}")
endforeach()
string(APPEND VELQLOG_BROKER_CLSID_FIELDS "}}")
# The configuration folders as a C string table, sized by its sentinel.
set(VELQLOG_LAYOUT_CONFIG_FOLDERS_C "")
foreach(_velq_folder IN LISTS VELQLOG_LAYOUT_CONFIG_FOLDERS)
  string(APPEND VELQLOG_LAYOUT_CONFIG_FOLDERS_C "\"${_velq_folder}\", ")
endforeach()
