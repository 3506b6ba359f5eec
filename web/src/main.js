import { createApp } from 'vue'
import App from './App.vue'
import { naive } from './plugins/naive.js'
import { createAppRouter } from './router/index.js'
import { bindDocumentLanguage, i18n } from './i18n/index.js'
import './styles/global.css'
import { mendAccessibility } from './plugins/accessibility.js'

createApp(App).use(naive).use(createAppRouter()).use(i18n).mount('#app')
mendAccessibility()
bindDocumentLanguage()
