export { useTheme, createThemeStore, ThemeMode, PrimaryTheme, primaryThemeColors } from './theme.js'
export { useDevices, createDevicesStore } from './devices.js'
export { useServer, createServerStore } from './server.js'
export { useFiles, formatSize, formatTime } from './files.js'
