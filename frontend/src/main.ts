import { createPage } from './page'
import './style.css'

createPage().mount('#app')
